#pragma once

/// @file
/// The node record and the process-wide registry of nodes.

#include <cstdint>
#include <functional>
#include <vector>

#include "abstractmatrix.h"

namespace distmatrix {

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

/// The process-wide registry: one per process, no locking, used by the process's single thread;
/// nothing here communicates. It owns every node pushed into it: clear_nodes deletes them. A node
/// is listed at most once and deleted only by clear_nodes; nothing checks this. At program exit
/// the vector itself is released but the nodes it still lists are not deleted: call clear_nodes
/// first to release them. It is empty from the start of main; do not push from the static
/// initialisers of other files, whose order against this one is unspecified.
extern std::vector<Node*> all_nodes;

/// Appends node, unchanged (null included, duplicates unchecked), to all_nodes, which owns it from
/// then on. Amortised constant time. When the vector cannot grow, std::bad_alloc passes out, the
/// list is unchanged and the node stays the caller's.
void push_node(Node* node);

/// Deletes every non-null node listed in all_nodes, first to last, then empties it (its capacity
/// stays, so pushing the same number again allocates nothing). Nodes reached only through links
/// are not deleted. Does not throw; each listed node goes with its matrices and callable.
void clear_nodes();

}  // namespace distmatrix

// The names without their namespace, for existing code; defining DISTMATRIX_NO_GLOBAL_NAMES
// before the first include of the library leaves them out.
#ifndef DISTMATRIX_NO_GLOBAL_NAMES
using distmatrix::all_nodes;
using distmatrix::clear_nodes;
using distmatrix::Node;
using distmatrix::push_node;
#endif
