#include "mainwindow/file_tree.h"

#include <QStringList>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <memory>

#include "core/diag.h"
#include "net/json_diag.h"
#include "mainwindow/file_tree_plan.h"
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
    const std::vector<PlacedItem> placed = place_keys(keys);
    std::vector<QTreeWidgetItem *> items(placed.size() + 1);
    items[0] = root.get();
    // In pre-order rather than key by key: each item's list of children then grows in one go
    // instead of by turns with all the others.
    for (const std::size_t number : preorder(placed)) {
        const PlacedItem &item = placed[number - 1];
        items[number] =
            mod_child(items[item.parent],
                      QString::fromUtf8(item.text.data(), static_cast<int>(item.text.size())));
    }
    tree->addTopLevelItem(root.release());
}

QTreeWidgetItem *mod_child(QTreeWidgetItem *parent, const QString &text) {
    return new QTreeWidgetItem(parent, QStringList{text});
}
