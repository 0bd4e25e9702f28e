// The runtime's concurrent map under growth, against the same liburcu table
// grown by liburcu's own resize thread (the peer) and against a table that
// never grows. Threads insert N distinct keys, look each up, then remove
// them; each phase is reported in ns per operation (lookups: four rounds),
// the median of several runs. Built and run by bench/map_growth.sh.
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sync/concurrent_map.h"

namespace {

using velmora::ConcurrentMap;
using velmora::RcuReadGuard;

// The peer: the same table, node and hash, with liburcu resizing it (or, with
// no flags, never resizing it).
class LiburcuMap {
  struct Node {
    cds_lfht_node node;
    uintptr_t key;
    uintptr_t value;
  };

 public:
  LiburcuMap(unsigned long slots, int flags)
      : table_(cds_lfht_new_flavor(slots, 1, 0, flags, &urcu_bp_flavor, nullptr)) {}
  ~LiburcuMap() {
    cds_lfht_iter iter;
    cds_lfht_node* n;
    {
      RcuReadGuard guard;
      cds_lfht_for_each(table_, &iter, n) {
        if (cds_lfht_del(table_, n) == 0) garbage_.push_back(n);
      }
    }
    urcu_bp_synchronize_rcu();
    for (cds_lfht_node* g : garbage_) delete caa_container_of(g, Node, node);
    cds_lfht_destroy(table_, nullptr);
  }

  void insert(uintptr_t key, uintptr_t value) {
    auto* node = new Node{{}, key, value};
    cds_lfht_node_init(&node->node);
    RcuReadGuard guard;
    cds_lfht_node* old = cds_lfht_add_replace(table_, hash(key), match, &node->key, &node->node);
    if (old) abort();
  }
  bool find(uintptr_t key) {
    RcuReadGuard guard;
    cds_lfht_iter iter;
    cds_lfht_lookup(table_, hash(key), match, &key, &iter);
    return cds_lfht_iter_get_node(&iter) != nullptr;
  }
  bool remove_deferred(uintptr_t key) {
    cds_lfht_node* n;
    {
      RcuReadGuard guard;
      cds_lfht_iter iter;
      cds_lfht_lookup(table_, hash(key), match, &key, &iter);
      n = cds_lfht_iter_get_node(&iter);
      if (n == nullptr || cds_lfht_del(table_, n) != 0) return false;
    }
    velmora::rcu_defer([](void* p) { delete static_cast<Node*>(p); },
                       caa_container_of(n, Node, node));
    return true;
  }

 private:
  static int match(cds_lfht_node* n, const void* key) {
    return caa_container_of(n, Node, node)->key == *static_cast<const uintptr_t*>(key);
  }
  unsigned long hash(uintptr_t key) const {
    uint64_t z = key ^ seed_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<unsigned long>(z ^ (z >> 31));
  }

  cds_lfht* table_;
  uint64_t seed_ = 0x9e3779b97f4a7c15ULL;
  std::vector<cds_lfht_node*> garbage_;
};

struct Phases {
  double insert, find, remove;  // ns per operation
};

// Keys as the registry sees them: addresses of 128-byte aligned records.
uintptr_t key_of(size_t i) { return 0x7f0000000000ULL + i * 128; }

// Every thread starts its share at once, already running, so the time is
// the operations' alone; `rounds` repeats each operation (lookups only).
template <typename Map, typename Op>
double timed(Map& map, size_t n, unsigned threads, int rounds, Op op) {
  std::barrier start(threads + 1);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < rounds; ++r) {
        for (size_t i = t; i < n; i += threads) op(map, key_of(i));
      }
    });
  }
  auto begin = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  for (auto& th : pool) th.join();
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin);
  return ns.count() / static_cast<double>(n * rounds);
}

template <typename Map>
Phases run(Map& map, size_t n, unsigned threads) {
  Phases p;
  p.insert = timed(map, n, threads, 1, [](Map& m, uintptr_t k) { m.insert(k, k); });
  p.find = timed(map, n, threads, 4, [](Map& m, uintptr_t k) {
    if (!m.find(k)) abort();
  });
  p.remove = timed(map, n, threads, 1, [](Map& m, uintptr_t k) {
    if (!m.remove_deferred(k)) abort();
  });
  return p;
}

// Adapts ConcurrentMap's find(key, fn) to a yes/no lookup.
struct Ours {
  explicit Ours(unsigned long slots) : map(slots) {}
  void insert(uintptr_t k, uintptr_t v) { map.insert(k, v); }
  bool find(uintptr_t k) { return map.find(k, [](const uintptr_t&) {}); }
  bool remove_deferred(uintptr_t k) { return map.remove_deferred(k); }
  ConcurrentMap<uintptr_t, uintptr_t> map;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename Make>
Phases measure(Make make, size_t n, unsigned threads, int runs) {
  std::vector<double> ins, fin, rem;
  for (int r = 0; r < runs; ++r) {
    auto map = make();
    Phases p = run(*map, n, threads);
    ins.push_back(p.insert);
    fin.push_back(p.find);
    rem.push_back(p.remove);
    urcu_bp_barrier();  // the deferred frees of this run finish before the next
  }
  return {median(ins), median(fin), median(rem)};
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? std::stoul(argv[1]) : 2;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  const unsigned long slots = 256;  // io_registry's first table
  std::printf("threads %u, first table %lu buckets, medians of %d runs, ns/op\n\n", threads,
              slots, runs);
  std::printf("| entries | map | insert | lookup | remove | lookup vs liburcu-resized |\n");
  std::printf("|--:|---|--:|--:|--:|--:|\n");
  for (size_t n : {4096ul, 32768ul, 262144ul}) {
    Phases peer = measure([&] { return std::make_unique<LiburcuMap>(slots, CDS_LFHT_AUTO_RESIZE |
                                                                              CDS_LFHT_ACCOUNTING); },
                          n, threads, runs);
    Phases ours = measure([&] { return std::make_unique<Ours>(slots); }, n, threads, runs);
    auto line = [&](const char* name, const Phases& p) {
      std::printf("| %zu | %s | %.1f | %.1f | %.1f | %.2f |\n", n, name, p.insert, p.find,
                  p.remove, p.find / peer.find);
    };
    line("liburcu, resize thread", peer);
    line("velmora (grows on insert)", ours);
    if (n <= 32768) {  // beyond, a table that never grows takes minutes
      Phases fixed = measure([&] { return std::make_unique<LiburcuMap>(slots, 0); }, n, threads,
                             runs);
      line("never grows", fixed);
    }
  }
  return 0;
}
