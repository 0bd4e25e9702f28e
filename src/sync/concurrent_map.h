// Lock-free concurrent hash map with deferred reclamation (liburcu's
// resizable lock-free hash table). Lookups never lock or wait and never see a
// released value: removed entries are freed only after every reader that
// could still see them is done. The table grows as entries are added, on the
// adding thread (see TableGrowth); it never shrinks.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <urcu/urcu-bp.h>  // the flavour must come before the table header

#include <urcu/rculfhash.h>

#include "sync/rcu.h"
#include "sync/table_growth.h"
#include "sync/tsan_annotations.h"

namespace velmora {

template <typename K, typename V>
class ConcurrentMap {
  struct Node {
    cds_lfht_node node;
    K key;
    V value;
  };

 public:
  // `initial_slots` must be a power of two.
  explicit ConcurrentMap(unsigned long initial_slots)
      : table_(cds_lfht_new_flavor(initial_slots, 1, 0, 0, &urcu_bp_flavor, nullptr)),
        growth_(initial_slots),
        seed_(std::random_device{}() * 0x9e3779b97f4a7c15ULL ^ std::random_device{}()) {}

  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // The owner empties the map (take_all) first when values need an attached
  // thread to be released; whatever is left is destroyed here.
  ~ConcurrentMap() {
    take_all();
    cds_lfht_destroy(table_, nullptr);
  }

  // Inserts or replaces. The replaced value is returned once no lookup can
  // still see it.
  std::optional<V> insert(K key, V value) {
    auto* node = new Node{{}, key, std::move(value)};
    cds_lfht_node_init(&node->node);
    tsan_release(node);  // the table publishes the node; see node_of
    cds_lfht_node* old;
    {
      RcuReadGuard guard;
      old = cds_lfht_add_replace(table_, hash(key), match, &node->key, &node->node);
    }
    if (old == nullptr) {
      growth_.added(table_);
      return std::nullopt;
    }
    rcu_wait_for_readers();
    return take_node(old);
  }

  // Removes the entry for `key`; its value is returned once no lookup can
  // still see it.
  std::optional<V> remove(K key) {
    cds_lfht_node* found = unlink(key);
    if (found == nullptr) return std::nullopt;
    growth_.removed();
    rcu_wait_for_readers();
    return take_node(found);
  }

  // Removes the entry for `key` without waiting: the value is destroyed later
  // on the reclamation thread, so V's destructor must not touch Python.
  bool remove_deferred(K key) {
    cds_lfht_node* found = unlink(key);
    if (found == nullptr) return false;
    growth_.removed();
    rcu_defer([](void* n) { delete static_cast<Node*>(n); }, node_of(found));
    return true;
  }

  // Calls fn(const V&) for the entry of `key` inside a read-side section.
  template <typename F>
  bool find(K key, F&& fn) const {
    RcuReadGuard guard;
    cds_lfht_iter iter;
    cds_lfht_lookup(table_, hash(key), match, &key, &iter);
    cds_lfht_node* n = cds_lfht_iter_get_node(&iter);
    if (n == nullptr) return false;
    fn(static_cast<const V&>(node_of(n)->value));
    return true;
  }

  // Calls fn(const K&, const V&) for every entry inside a read-side section.
  template <typename F>
  void for_each(F&& fn) const {
    RcuReadGuard guard;
    cds_lfht_iter iter;
    cds_lfht_node* n;
    cds_lfht_for_each(table_, &iter, n) {
      Node* node = node_of(n);
      fn(static_cast<const K&>(node->key), static_cast<const V&>(node->value));
    }
  }

  // The table's size in buckets (it only grows).
  unsigned long buckets() const { return growth_.buckets(); }

  // Removes every entry; the values are returned once no lookup can see them.
  std::vector<V> take_all() {
    std::vector<Node*> unlinked;
    {
      RcuReadGuard guard;
      cds_lfht_iter iter;
      cds_lfht_node* n;
      cds_lfht_for_each(table_, &iter, n) {
        if (cds_lfht_del(table_, n) == 0) unlinked.push_back(node_of(n));
      }
    }
    std::vector<V> values;
    if (unlinked.empty()) return values;
    growth_.removed(unlinked.size());
    rcu_wait_for_readers();
    values.reserve(unlinked.size());
    for (Node* node : unlinked) {
      values.push_back(std::move(node->value));
      delete node;
    }
    return values;
  }

 private:
  // Every node reached through the table comes here first: the acquire pairs
  // with the release in insert, which the uninstrumented table hides.
  static Node* node_of(cds_lfht_node* n) {
    Node* node = caa_container_of(n, Node, node);
    tsan_acquire(node);
    return node;
  }

  static int match(cds_lfht_node* n, const void* key) {
    return node_of(n)->key == *static_cast<const K*>(key);
  }

  // Keyed hashing under a per-map random key (splitmix64 finaliser).
  unsigned long hash(K key) const {
    uint64_t z = static_cast<uint64_t>(key) ^ seed_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<unsigned long>(z ^ (z >> 31));
  }

  cds_lfht_node* unlink(K key) {
    RcuReadGuard guard;
    cds_lfht_iter iter;
    cds_lfht_lookup(table_, hash(key), match, &key, &iter);
    cds_lfht_node* n = cds_lfht_iter_get_node(&iter);
    if (n == nullptr || cds_lfht_del(table_, n) != 0) return nullptr;
    return n;
  }

  static V take_node(cds_lfht_node* n) {
    Node* node = node_of(n);
    V value = std::move(node->value);
    delete node;
    return value;
  }

  cds_lfht* table_;
  TableGrowth growth_;
  uint64_t seed_;
};

}  // namespace velmora
