#include "mainwindow/file_tree.h"

#include <QStringList>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <memory>
#include <string_view>

#include "core/diag.h"
#include "mainwindow/file_tree_plan.h"
#include "net/json_diag.h"
#include "storage/node_client.h"

void show_node_files(QTreeWidget *tree, const QString &address) {
    const std::optional<std::vector<std::string>> keys = list_node_files();
    if (!keys) {
        diag::line("Failed");
        return;
    }
    diag::line("clicked" + address.toStdString());
    diag::line(*keys);
    tree_gen(tree, *keys);
}

void tree_gen(QTreeWidget *tree, const std::vector<std::string> &keys) {
    tree->clear();
    // The items are hung below a root that is not in the widget yet, and the root goes in last:
    // the view then takes in the whole content at once instead of once per item.
    auto root = std::make_unique<QTreeWidgetItem>(QStringList{QStringLiteral("local")});
    const TreeItems layout = lay_out(keys);
    std::vector<QTreeWidgetItem *> items;
    items.reserve(layout.items.size() + 1);
    items.push_back(root.get());
    for (const TreeItems::Item &item : layout.items) {
        const std::string_view text = layout.text(item);
        items.push_back(mod_child(items[item.parent],
                                  QString::fromUtf8(text.data(), static_cast<int>(text.size()))));
    }
    tree->addTopLevelItem(root.release());
}

QTreeWidgetItem *mod_child(QTreeWidgetItem *parent, const QString &text) {
    // Set after construction: the constructor that takes texts would need a list made and freed
    // per item for the one text.
    auto *item = new QTreeWidgetItem(parent);
    item->setText(0, text);
    return item;
}
