#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "abstractmatrix.h"

/// A heap-allocated record that owns two matrices, holds a callable and refers to other nodes.
///
/// Ownership: firstMatrix and secondMatrix are null or matrices allocated with new that nothing
/// else owns; the destructor deletes them through AbstractMatrix's virtual destructor. links are
/// references only: destroying a node releases the vector, not the nodes it points to. A node is
/// non-copyable, since a copy would delete the same matrices a second time.
struct Node {
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    /// Deletes firstMatrix, then secondMatrix; then links and action are destroyed.
    ~Node();

    /// Carried by the node; nothing in the library reads or writes it.
    std::uint64_t opaque = 0;
    /// Owned: null or a matrix from new, deleted by the destructor.
    AbstractMatrix* firstMatrix = nullptr;
    /// Owned like firstMatrix and deleted after it.
    AbstractMatrix* secondMatrix = nullptr;
    /// Stored and destroyed with the node; the library never calls it.
    std::function<void()> action;
    /// Other nodes, referred to and not owned.
    std::vector<Node*> links;
};

/// The process-wide registry. It owns every node pushed into it: clear_nodes deletes them. At
/// program exit the vector itself is released but the nodes it still lists are not deleted.
extern std::vector<Node*> all_nodes;

/// Appends node, unchanged (null included, duplicates unchecked), to all_nodes, which owns it from
/// then on. When the vector cannot grow, std::bad_alloc passes out and the node stays the caller's.
void push_node(Node* node);

/// Deletes every non-null node listed in all_nodes, first to last, then empties it (its capacity
/// stays). Nodes reached only through links are not deleted. Does not throw.
void clear_nodes();
