#pragma once

#include <QString>

#include <string>
#include <vector>

class QTreeWidget;
class QTreeWidgetItem;

// The reaction to nodeSelected: lists the selected node's keys and rebuilds `tree` from them;
// a failed listing writes "Failed" and leaves the tree as it was.
void show_node_files(QTreeWidget *tree, const QString &address);

// Replaces the tree's content with the root "local" and the keys below it.
void tree_gen(QTreeWidget *tree, const std::vector<std::string> &keys);

// A new item with `text` as the parent's last child.
QTreeWidgetItem *mod_child(QTreeWidgetItem *parent, const QString &text);
