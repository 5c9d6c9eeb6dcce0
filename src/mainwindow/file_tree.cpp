#include "mainwindow/file_tree.h"

#include <QAbstractItemModel>
#include <QKeyEvent>
#include <QModelIndex>
#include <QStringList>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <memory>
#include <string_view>
#include <vector>

#include "core/diag.h"
#include "net/json_diag.h"
#include "storage/file_tree_plan.h"
#include "storage/node_client.h"

namespace {

// Deletes an item that stands in no tree widget, and all below it. Deleting an item deletes its
// children first, one call per level, so this deletes only leaves: down to the first leaf, delete
// it, up to its parent, and again. Each deleted leaf is its parent's first child, which the
// parent finds and drops at once.
void delete_detached(QTreeWidgetItem *item) {
    while (item != nullptr) {
        if (item->childCount() > 0) {
            item = item->child(0);
            continue;
        }
        QTreeWidgetItem *parent = item->parent();
        delete item;
        item = parent;
    }
}

struct DetachedDeleter {
    void operator()(QTreeWidgetItem *item) const { delete_detached(item); }
};

}  // namespace

FileTreeWidget::~FileTreeWidget() {
    clear_tree(this);
}

void FileTreeWidget::keyPressEvent(QKeyEvent *event) {
    QTreeWidgetItem *current = currentItem();
    if (event->key() != Qt::Key_Asterisk || current == nullptr || !itemsExpandable()) {
        QTreeWidget::keyPressEvent(event);
        return;
    }
    int depth = 0;
    for (const QTreeWidgetItem *above = current->parent(); above != nullptr;
         above = above->parent()) {
        ++depth;
    }
    // The whole tree: Qt's own expansion of everything notes each folder while it lays the tree
    // out, in half the time of an expansion per folder and a layout after. It leaves closed the
    // items that say they have no children, those at the bound among them.
    if (depth == 0 && topLevelItemCount() == 1) {
        expandAll();
        QAbstractItemView::keyPressEvent(event);  // NOLINT(bugprone-parent-virtual-call)
        return;
    }
    // Each expansion is only noted; the view lays itself out once, after the last.
    scheduleDelayedItemsLayout();
    // The descendants in pre-order, by model index: an item's own setExpanded looks for its row
    // among its parent's children, which for a root of a million children costs a million
    // million steps. A child's row is known on the way down, so only the items that have
    // children get an index made; a leaf is passed over at the cost of a look at its item. Only
    // the open levels are kept, so the walk holds at most the bound.
    const QAbstractItemModel *items = model();
    struct Level {
        QModelIndex parent;
        const QTreeWidgetItem *item;
        int next_row;
        int depth;
    };
    std::vector<Level> open;
    const auto enter = [&](const QModelIndex &index, const QTreeWidgetItem *item, int level) {
        if (level >= kMostExpandedLevels || item->childCount() == 0) {
            return;
        }
        expand(index);
        open.push_back({index, item, 0, level});
    };
    enter(indexFromItem(current), current, depth);
    while (!open.empty()) {
        Level &level = open.back();
        if (level.next_row == level.item->childCount()) {
            open.pop_back();
            continue;
        }
        const int row = level.next_row++;
        const QTreeWidgetItem *child = level.item->child(row);
        if (child->childCount() > 0) {
            enter(items->index(row, 0, level.parent), child, level.depth + 1);
        }
    }
    // The rest of what the view does with the key after expanding (a search for the typed text
    // among the rows).
    // QTreeView's own handler is passed over on purpose: it would expand every level.
    QAbstractItemView::keyPressEvent(event);  // NOLINT(bugprone-parent-virtual-call)
}

void clear_tree(QTreeWidget *tree) {
    // Removing an item walks every expanded item's index up to the top, and the current one's:
    // both go first, in one step each, as a clear() does.
    tree->collapseAll();
    tree->selectionModel()->clear();
    while (tree->topLevelItemCount() > 0) {
        delete_detached(tree->takeTopLevelItem(tree->topLevelItemCount() - 1));
    }
}

void show_node_files(QTreeWidget *tree, const QString &address) {
    const std::optional<TextList> keys = list_node_files();
    if (!keys) {
        diag::line("Failed");
        return;
    }
    diag::line("clicked" + address.toStdString());
    diag::line(*keys);
    tree_gen(tree, *keys);
}

void tree_gen(QTreeWidget *tree, const TextList &keys) {
    clear_tree(tree);
    // The items are hung below a root that is not in the widget yet, and the root goes in last:
    // the view then takes in the whole content at once instead of once per item.
    std::unique_ptr<QTreeWidgetItem, DetachedDeleter> root(
        new QTreeWidgetItem(QStringList{QStringLiteral("local")}));
    const TreeItems layout = lay_out(keys);
    std::vector<QTreeWidgetItem *> items;
    items.reserve(layout.items.size() + 1);
    items.push_back(root.get());
    // Levels below the root, for the bound on expansion: an item at the bound or deeper says it
    // has no children, which every way of expanding (a click, a key, "*") respects. So does
    // every leaf, which spares the view a look-up of its expanded state at each layout.
    std::vector<int> depths;
    depths.reserve(layout.items.size() + 1);
    depths.push_back(0);
    for (std::size_t at = 0; at < layout.items.size(); ++at) {
        const TreeItems::Item &item = layout.items[at];
        const std::string_view text = layout.text(item);
        QTreeWidgetItem *made = mod_child(
            items[item.parent], QString::fromUtf8(text.data(), static_cast<int>(text.size())));
        const int depth = depths[item.parent] + 1;
        // In pre-order an item's children come right after it: it has none when the next item
        // hangs elsewhere.
        const bool leaf = at + 1 == layout.items.size() || layout.items[at + 1].parent != at + 1;
        if (depth >= kMostExpandedLevels || leaf) {
            made->setFlags(made->flags() | Qt::ItemNeverHasChildren);
        }
        items.push_back(made);
        depths.push_back(depth);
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
