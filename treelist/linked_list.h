// Lists linked both ways through two pointer members of their nodes, for the read ahead's orders:
// `back` points toward the list's `first` end, `on` toward its `last`; null past either end. The
// nodes live in storage the lists do not own.
#pragma once

template <class Node>
struct list_links {
    using pointer = Node*; // a call's `next` takes this, so that a null deduces nothing
    Node* Node::*back;
    Node* Node::*on;
};

// Links `node` in right before `next` (null: at the last end).
template <class Node>
void list_insert(Node*& first, Node*& last, list_links<Node> links, Node& node,
                 typename list_links<Node>::pointer next)
{
    Node* const previous = next != nullptr ? next->*links.back : last;
    node.*links.back = previous;
    node.*links.on = next;
    (previous != nullptr ? previous->*links.on : first) = &node;
    (next != nullptr ? next->*links.back : last) = &node;
}

template <class Node>
void list_remove(Node*& first, Node*& last, list_links<Node> links, Node& node)
{
    Node* const previous = node.*links.back;
    Node* const next = node.*links.on;
    (previous != nullptr ? previous->*links.on : first) = next;
    (next != nullptr ? next->*links.back : last) = previous;
    node.*links.back = nullptr;
    node.*links.on = nullptr;
}
