#pragma once

#include <QString>
#include <QTreeWidget>

#include "net/text_list.h"

class QKeyEvent;
class QTreeWidgetItem;

// The main window's tree of a node's keys. A key may nest its items a few hundred thousand levels
// deep, while Qt takes items apart and lays out expanded items recursively, one call per level:
// this tree takes its items apart without recursion when it goes, and no item opens deeper than
// kMostExpandedLevels below the root, whether by "*", a key or a click, so that a layout never
// recurses deeper than that. "*" walks the current item's descendants in order through the model.
class FileTreeWidget : public QTreeWidget {
  public:
    using QTreeWidget::QTreeWidget;
    ~FileTreeWidget() override;
    FileTreeWidget(const FileTreeWidget &) = delete;
    FileTreeWidget &operator=(const FileTreeWidget &) = delete;

  protected:
    void keyPressEvent(QKeyEvent *event) override;
};

// Far deeper than any folder structure a person keeps, and a layout that deep takes a few hundred
// kilobytes of stack.
inline constexpr int kMostExpandedLevels = 2048;

// Removes every item from the tree, each one deleted without recursion.
void clear_tree(QTreeWidget *tree);

// The reaction to nodeSelected: lists the selected node's keys and rebuilds `tree` from them;
// a failed listing writes "Failed" and leaves the tree as it was.
void show_node_files(QTreeWidget *tree, const QString &address);

// Replaces the tree's content with the root "local" and the keys below it.
void tree_gen(QTreeWidget *tree, const TextList &keys);

// A new item with `text` as the parent's last child.
QTreeWidgetItem *mod_child(QTreeWidgetItem *parent, const QString &text);
