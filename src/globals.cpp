/*
 * Collects heap nodes and deletes them together, matrices included.
 */
#include "globals.h"

namespace distmatrix {

std::vector<Node*> all_nodes;

Node::~Node() {
    delete firstMatrix;
    delete secondMatrix;
}

void push_node(Node* node) { all_nodes.push_back(node); }

void clear_nodes() {
    for (Node* node : all_nodes) {
        delete node;
    }
    // Without this, a second call would delete the same nodes again.
    all_nodes.clear();
}

}  // namespace distmatrix
