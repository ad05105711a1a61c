// The node structure and walks of the ranked B+ tree behind `BPlusTree`, kept apart from the host
// binding so that the rank arithmetic can be read (and checked) on its own. The comparisons come
// from the caller: `Traits` says what a key and an entry are and orders keys, and every search
// takes a probe that answers the three questions a walk asks of a stored key.
//
// Shape: capacity 7; inner nodes keep prefix sums of their children's key counts; a key above the
// high key of a node without a right link is hung on that link as a new spine one level lower;
// separators are never raised or lowered and nodes are never merged. Ranks, cursor positions and
// what `GoTo` lands on follow from exactly this shape, so the walks mirror it step by step.
//
// Every walk does all of its comparisons on the way down, before it changes anything, so a host
// error raised by a comparison leaves the tree as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kordal::collections {

inline constexpr uint32_t kNodeCapacity = 7;

// Slot moves done as destroy-and-construct: the constructors and destructor of the stored values
// are inline where their assignments may not be, and most destinations are empty slots whose
// destruction is a test and nothing more.
template <class T>
inline void MoveSlot(T& dst, T& src) noexcept {
  dst.~T();
  ::new (static_cast<void*>(&dst)) T(std::move(src));
}
// Only for a destination that holds nothing (a moved-from or never filled slot), which needs no
// destruction before it is built again.
template <class T>
inline void MoveToEmptySlot(T& dst, T& src) noexcept {
  ::new (static_cast<void*>(&dst)) T(std::move(src));
}
template <class T>
inline void CopySlot(T& dst, const T& src) {
  dst.~T();
  ::new (static_cast<void*>(&dst)) T(src);
}
template <class T>
inline void ClearSlot(T& dst) noexcept {
  dst.~T();
  ::new (static_cast<void*>(&dst)) T();
}

template <class Traits>
class RankedTree {
 public:
  using Key = typename Traits::Key;
  using Entry = typename Traits::Entry;
  // Slots are rebuilt in place (destroy, then construct), which must not fail half way.
  static_assert(std::is_nothrow_copy_constructible_v<Key> && std::is_nothrow_move_constructible_v<Key> &&
                std::is_nothrow_copy_constructible_v<Entry> && std::is_nothrow_move_constructible_v<Entry>);

  // Laid out so that a rank walk (GoTo) reads two cache lines per node: the counts in the first,
  // the children in the second.
  struct Node {
    explicit Node(bool isLeaf) : leaf(isLeaf) {}
    uint32_t count = 0;
    uint32_t level = 0;                       // inner nodes: 1 when the children are leaves
    uint32_t prefix[kNodeCapacity + 2] = {};  // prefix[i]: keys under the children before child i
    bool leaf;
    Node* link = nullptr;  // leaf: next leaf; inner: right link one level lower
    Node* prev = nullptr;  // leaf: previous leaf
    Node* child[kNodeCapacity + 1] = {};
    // Keys are copies of element 1 of the entries, read once when the entry goes in, so that a
    // scan of a node touches the node only and not every entry array.
    Key keys[kNodeCapacity + 1];
    Entry entries[kNodeCapacity + 1];
  };

  struct Cursor {
    uint32_t position = 0;  // 1-based rank, 0 for none
    Node* node = nullptr;
    uint32_t unit = 0;  // 1-based index within node
    bool found = false;
  };

  // A probe for exact keys: the host's `=` and `<` with the operands in the order the walks use.
  struct ExactProbe {
    const Key& sought;
    bool Below(const Key& high) const { return Traits::Eq(sought, high) || Traits::Lt(sought, high); }
    bool NotLess(const Key& stored) const { return !Traits::Lt(stored, sought); }
    bool Match(const Key& stored) const { return Traits::Eq(stored, sought); }
    // The child choice over a whole node at once, when the traits can answer it without asking
    // key by key (false: they cannot for these keys).
    bool CountLess(const Key* keys, uint32_t n, uint32_t& out) const {
      if constexpr (requires { Traits::CountLess(keys, n, sought, out); })
        return Traits::CountLess(keys, n, sought, out);
      else
        return false;
    }
  };

  RankedTree() = default;
  RankedTree(const RankedTree&) = delete;
  RankedTree& operator=(const RankedTree&) = delete;
  ~RankedTree() {
    Clear();
    pool_.ReleaseAll();
  }

  const Cursor& cursor() const { return cur_; }
  uint32_t KeyCount() const { return keyCount_; }
  const Node* root() const { return root_; }

  // Reset of the cursor (`_Invalidate`).
  void Invalidate() { cur_ = Cursor{}; }

  bool BOT() const { return cur_.position == 0 && cur_.node == nullptr; }
  bool EOT() const { return cur_.node == nullptr || cur_.position == keyCount_ + 1; }
  bool IsInvalid() const { return cur_.position == 0 && cur_.node != nullptr; }
  bool OnEntry() const {
    return cur_.node != nullptr && cur_.position != 0 && cur_.unit >= 1 && cur_.unit <= cur_.node->count;
  }
  const Entry* CurrentEntry() const { return OnEntry() ? &cur_.node->entries[cur_.unit - 1] : nullptr; }
  const Key* CurrentKey() const { return OnEntry() ? &cur_.node->keys[cur_.unit - 1] : nullptr; }

  // Inserts (duplicates allowed, the newest first among equals) and puts the cursor on the entry.
  // Key and entry are taken by value and moved into their slots.
  void Insert(Key key, Entry entry) {
    if (root_ == nullptr) {
      Node* leaf = NewLeaf();
      CopySlot(leaf->keys[0], key);
      CopySlot(leaf->entries[0], entry);
      leaf->count = 1;
      Node* r = NewInner();
      r->level = 1;
      MoveSlot(r->keys[0], key);
      MoveSlot(r->entries[0], entry);
      r->child[0] = leaf;
      r->count = 1;
      r->prefix[0] = 0;
      r->prefix[1] = 1;
      root_ = r;
      cur_.position = 1;
      cur_.node = leaf;
      cur_.unit = 1;
      keyCount_ = 1;
      return;
    }
    Split s = InsertInto(root_, ExactProbe{key}, key, entry, 0);
    if (s.node != nullptr) {
      Node* r = NewInner();
      r->level = root_->level + 1;
      CopySlot(r->keys[0], SepKey(s));
      CopySlot(r->entries[0], SepEntry(s));
      r->child[0] = s.node;
      r->count = 1;
      r->link = root_;
      r->prefix[0] = 0;
      r->prefix[1] = KeysUnderSplit(s);
      root_ = r;
    }
    ++keyCount_;
  }

  // Finds the first entry the probe matches; on success the cursor is on it, else it is reset.
  template <class Probe>
  bool Seek(const Probe& probe) {
    uint32_t rank = 0;
    Node* leaf = nullptr;
    uint32_t unit = 0;
    if (root_ != nullptr && Locate(probe, rank, leaf, unit)) {
      cur_.position = rank;
      cur_.node = leaf;
      cur_.unit = unit;
      cur_.found = true;
      return true;
    }
    Invalidate();
    return false;
  }

  // Removes the first entry whose key equals `key`; the cursor is reset in every case.
  bool Delete(const Key& key) {
    uint32_t rank = 0;
    Node* leaf = nullptr;
    uint32_t unit = 0;
    bool removed = false;
    if (root_ != nullptr && Locate(ExactProbe{key}, rank, leaf, unit)) {
      Node* r = root_;
      int result = DeleteRank(r, rank, true);
      (void)result;
      --keyCount_;
      removed = true;
    }
    Invalidate();
    return removed;
  }

  bool GoTo(uint32_t target) {
    if (root_ == nullptr || target == 0 || target > keyCount_) {
      Invalidate();
      return false;
    }
    uint32_t p = 0;
    uint32_t t = target;
    Node* n = root_;
    while (!n->leaf) {
      uint32_t c = n->count;
      uint32_t j = RankChoice(n, t);
      if (j == 0) {  // only when t is 0, refused above
        Invalidate();
        return false;
      }
      if (j <= c) {
        p += n->prefix[j - 1];
        t -= n->prefix[j - 1];
        n = n->child[j - 1];
      } else {
        p += n->prefix[c];
        t -= n->prefix[c];
        if (n->link == nullptr) {
          Invalidate();
          return false;
        }
        n = n->link;
      }
    }
    if (t >= 1 && t <= n->count) {
      cur_.position = p + t;
      cur_.node = n;
      cur_.unit = t;
      cur_.found = true;
      return true;
    }
    Invalidate();
    return false;
  }

  bool GoFirst() {
    Node* n = root_;
    while (n != nullptr && !n->leaf && n->count > 0) n = n->child[0];
    if (n == nullptr || !n->leaf || n->count == 0) {
      cur_.position = 1;
      cur_.node = nullptr;
      cur_.unit = 0;
      return false;
    }
    cur_.position = 1;
    cur_.node = n;
    cur_.unit = 1;
    return true;
  }

  bool GoLast() {
    uint32_t p = 0;
    Node* n = root_;
    while (n != nullptr && !n->leaf) {
      if (n->link != nullptr) {
        p += n->prefix[n->count];
        n = n->link;
      } else if (n->count > 0) {
        p += n->prefix[n->count - 1];
        n = n->child[n->count - 1];
      } else {
        n = nullptr;
      }
    }
    if (n == nullptr || n->count == 0) {
      cur_.position = 0;
      cur_.node = nullptr;
      cur_.unit = 0;
      return false;
    }
    cur_.position = p + n->count;
    cur_.node = n;
    cur_.unit = n->count;
    return true;
  }

  bool GoNext() {
    if (IsInvalid()) return false;
    if (EOT()) {
      Invalidate();
      return false;
    }
    if (cur_.unit >= cur_.node->count) {
      if (cur_.node->link == nullptr) {
        Invalidate();
        return false;
      }
      cur_.node = cur_.node->link;
      cur_.unit = 1;
    } else {
      ++cur_.unit;
    }
    ++cur_.position;
    return true;
  }

  bool GoPrevious() {
    if (IsInvalid()) return false;
    if (BOT()) {
      Invalidate();
      return false;
    }
    if (cur_.node == nullptr) {
      // Only reachable at the end of the tree (EOT without BOT): nothing to step back from.
      Invalidate();
      return false;
    }
    if (cur_.unit <= 1) {
      cur_.node = cur_.node->prev;
      if (cur_.node != nullptr) cur_.unit = cur_.node->count;
    } else {
      --cur_.unit;
    }
    --cur_.position;
    return true;
  }

  // Visits every entry in order, then drops every node; the cursor is reset.
  template <class F>
  void DeleteAll(F&& clearSlot) {
    for (Node* l = FirstLeaf(); l != nullptr; l = l->link)
      for (uint32_t i = 0; i < l->count; ++i) clearSlot(l->entries[i]);
    Clear();
  }

  void Clear() {
    FreeSubtree(root_);
    pool_.ReleaseAll();
    root_ = nullptr;
    keyCount_ = 0;
    Invalidate();
  }

  // Every value the tree holds, separator entries included (for the collector).
  template <class F>
  void ForEachHeld(F&& f) const {
    VisitHeld(root_, f);
  }

  Node* FirstLeaf() const {
    Node* n = root_;
    while (n != nullptr && !n->leaf) n = n->count > 0 ? n->child[0] : nullptr;
    return n;
  }

  // Keys under a node: its own children and everything reachable through right links below it.
  static uint32_t KeysUnder(const Node* n) {
    uint32_t total = 0;
    while (n != nullptr && !n->leaf) {
      total += n->prefix[n->count];
      n = n->link;
    }
    return total + (n != nullptr ? n->count : 0);
  }

  // Checks the shape: levels, counts, prefix sums, separators bounding their children, right
  // links not below their node's high key, one ordered doubly linked leaf list that is exactly the
  // in-order sequence of leaves, and the key count. Returns "" or the first fault found.
  std::string CheckInvariants() const {
    if (root_ == nullptr) return keyCount_ == 0 ? std::string() : "no root but key count not 0";
    if (root_->leaf) return "root is a leaf";
    std::string err;
    const Node* expectedPrev = nullptr;
    const Node* lastLeaf = nullptr;
    uint32_t total = 0;
    const Key* lastKey = nullptr;
    if (!CheckNode(root_, root_->level, err, expectedPrev, lastLeaf, total, lastKey)) return err;
    if (lastLeaf != nullptr && lastLeaf->link != nullptr) return "last leaf has a next link";
    if (total != keyCount_) return "key count " + std::to_string(keyCount_) + " but " + std::to_string(total) + " keys";
    return "";
  }

 private:
  // The separator a split hands up is the high entry of the new left node, read from there.
  struct Split {
    Node* node = nullptr;  // none: no split
    uint32_t count = 0;
    int unit = 0;
  };

  // Nodes come from chunks owned by the tree, with a free list for the nodes that deletes drop:
  // one allocation per kChunkNodes nodes instead of one per split. A tree that is cleared or
  // destroyed hands its chunks to a reserve shared by every tree of this node type (up to
  // kReserveBytes), so that building a tree after dropping another reuses memory already mapped
  // instead of returning it to the system and faulting it back in page by page.
  class NodePool {
   public:
    static constexpr size_t kChunkNodes = 64;
    static constexpr size_t kChunkBytes = kChunkNodes * sizeof(Node);
    static constexpr size_t kReserveBytes = size_t(256) << 20;
    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    ~NodePool() { ReleaseAll(); }

    Node* Make(bool leaf) {
      if (free_ == nullptr) Grow();
      Slot* s = free_;
      free_ = s->next;
      return new (static_cast<void*>(s)) Node(leaf);
    }
    void Drop(Node* n) {
      n->~Node();
      Slot* s = reinterpret_cast<Slot*>(n);
      s->next = free_;
      free_ = s;
    }
    void ReleaseAll() {
      if (!chunks_.empty()) Shared().Give(chunks_);
      chunks_.clear();
      free_ = nullptr;
    }

   private:
    struct Slot {
      Slot* next;
    };
    // Never destroyed, so that trees still alive while the program ends can hand chunks back.
    class Reserve {
     public:
      void* Take() {
        {
          std::lock_guard<std::mutex> g(m_);
          if (!chunks_.empty()) {
            void* c = chunks_.back();
            chunks_.pop_back();
            return c;
          }
        }
        return ::operator new(kChunkBytes, std::align_val_t(alignof(Node)));
      }
      void Give(std::vector<void*>& chunks) {
        size_t i = 0;
        {
          std::lock_guard<std::mutex> g(m_);
          const size_t room = kReserveBytes / kChunkBytes;
          // The vector grows to its cap once; a failed growth keeps the chunk out of the reserve.
          try {
            for (; i < chunks.size() && chunks_.size() < room; ++i) chunks_.push_back(chunks[i]);
          } catch (...) {
          }
        }
        for (; i < chunks.size(); ++i) ::operator delete(chunks[i], std::align_val_t(alignof(Node)));
      }

     private:
      std::mutex m_;
      std::vector<void*> chunks_;
    };
    static Reserve& Shared() {
      static Reserve* r = new Reserve;
      return *r;
    }
    void Grow() {
      // Room first, so that a failure to grow the list cannot lose a chunk already taken.
      if (chunks_.size() == chunks_.capacity()) chunks_.reserve(chunks_.empty() ? 16 : 2 * chunks_.size());
      void* c = Shared().Take();
      chunks_.push_back(c);
      auto* base = static_cast<unsigned char*>(c);
      for (size_t i = kChunkNodes; i-- > 0;) {
        Slot* s = reinterpret_cast<Slot*>(base + i * sizeof(Node));
        s->next = free_;
        free_ = s;
      }
    }
    std::vector<void*> chunks_;
    Slot* free_ = nullptr;
  };

  Node* NewLeaf() { return pool_.Make(true); }
  Node* NewInner() { return pool_.Make(false); }

  static const Key& SepKey(const Split& s) { return s.node->keys[s.node->count - 1]; }
  static const Entry& SepEntry(const Split& s) { return s.node->entries[s.node->count - 1]; }

  static uint32_t KeysUnderSplit(const Split& s) { return s.node->leaf ? s.count : s.node->prefix[s.node->count]; }

  void FreeSubtree(Node* n) {
    if (n == nullptr) return;
    if (!n->leaf) {
      for (uint32_t i = 0; i < n->count; ++i) FreeSubtree(n->child[i]);
      FreeSubtree(n->link);
    }
    pool_.Drop(n);
  }

  template <class F>
  static void VisitHeld(const Node* n, F& f) {
    if (n == nullptr) return;
    for (uint32_t i = 0; i < n->count; ++i) {
      f(n->keys[i]);
      f(n->entries[i]);
    }
    if (!n->leaf) {
      for (uint32_t i = 0; i < n->count; ++i) VisitHeld(n->child[i], f);
      VisitHeld(n->link, f);
    }
  }

  // Index of the first stored key the probe is not above, or count when there is none.
  template <class Probe>
  static uint32_t ChildChoice(const Node* n, const Probe& probe) {
    if constexpr (requires(uint32_t & o) { probe.CountLess(n->keys, n->count, o); }) {
      // The keys of a node ascend, so the number of keys below the sought one is the index of
      // the first that is not.
      uint32_t m = 0;
      if (probe.CountLess(n->keys, n->count, m)) return m;
    }
    uint32_t i = 0;
    while (i < n->count && !probe.NotLess(n->keys[i])) ++i;
    return i;
  }

  // Index of the first prefix count that is at least t (count + 1 when none is). The counts
  // ascend, so that is the number of counts below t: one pass without early exit.
  static uint32_t RankChoice(const Node* n, uint32_t t) {
    uint32_t below = 0;
    for (uint32_t j = 0; j <= n->count; ++j) below += n->prefix[j] < t;
    return below;
  }

  static Node* RightmostLeaf(Node* n) {
    while (n != nullptr && !n->leaf)
      n = n->link != nullptr ? n->link : (n->count > 0 ? n->child[n->count - 1] : nullptr);
    return n;
  }

  // The seek walk. When the walk ends in a subtree all of whose keys lie below the sought key
  // (a separator left behind by deletes still routes the key there), the first equal key, if
  // any, is the first entry after that subtree: the walk goes on along the leaf list instead of
  // reporting a present key as missing.
  template <class Probe>
  bool Locate(const Probe& probe, uint32_t& rank, Node*& leafOut, uint32_t& unitOut) const {
    uint32_t p = 0;
    Node* n = root_;
    Node* below = nullptr;  // a subtree found to hold only smaller keys
    while (!n->leaf) {
      uint32_t c = n->count;
      if (c > 0 && probe.Below(n->keys[c - 1])) {
        uint32_t m = ChildChoice(n, probe);
        if (m == c) return false;  // equal to the high key but above every separator
        p += n->prefix[m];
        n = n->child[m];
      } else if (n->link != nullptr) {
        p += n->prefix[c];
        n = n->link;
      } else {
        below = n;
        break;
      }
    }
    Node* leaf;
    if (below != nullptr) {
      p += KeysUnder(below);
      Node* last = RightmostLeaf(below);
      leaf = last != nullptr ? last->link : nullptr;
    } else {
      leaf = n;
    }
    while (leaf != nullptr) {
      if constexpr (requires(uint32_t & o) { probe.CountLess(leaf->keys, leaf->count, o); }) {
        uint32_t u = 0;
        if (probe.CountLess(leaf->keys, leaf->count, u)) {
          if (u < leaf->count) {
            if (!probe.Match(leaf->keys[u])) return false;
            rank = p + u + 1;
            leafOut = leaf;
            unitOut = u + 1;
            return true;
          }
          p += leaf->count;
          leaf = leaf->link;
          continue;
        }
      }
      for (uint32_t u = 0; u < leaf->count; ++u) {
        if (probe.Match(leaf->keys[u])) {
          rank = p + u + 1;
          leafOut = leaf;
          unitOut = u + 1;
          return true;
        }
        if (probe.NotLess(leaf->keys[u])) return false;
      }
      p += leaf->count;
      leaf = leaf->link;
    }
    return false;
  }

  template <class Probe>
  // `key` and `entry` are moved into the tree once the walk has placed them; the probe (which
  // may refer to `key`) is not asked anything after that.
  Split InsertInto(Node* n, const Probe& probe, Key& key, Entry& entry, uint32_t p) {
    if (n->leaf) {
      uint32_t u = ChildChoice(n, probe);
      // Slot count is unused (kept empty) and every slot moved from is left empty.
      for (uint32_t i = n->count; i > u; --i) {
        MoveToEmptySlot(n->keys[i], n->keys[i - 1]);
        MoveToEmptySlot(n->entries[i], n->entries[i - 1]);
      }
      MoveToEmptySlot(n->keys[u], key);
      MoveToEmptySlot(n->entries[u], entry);
      ++n->count;
      if (n->count > kNodeCapacity) {
        Split s = SplitNode(n, u + 1);
        if (s.unit > 0) {
          cur_.position = p + s.count + static_cast<uint32_t>(s.unit);
          cur_.node = n;
          cur_.unit = static_cast<uint32_t>(s.unit);
        } else {
          cur_.position = p + static_cast<uint32_t>(-s.unit);
          cur_.node = s.node;
          cur_.unit = static_cast<uint32_t>(-s.unit);
        }
        return s;
      }
      cur_.position = p + u + 1;
      cur_.node = n;
      cur_.unit = u + 1;
      return Split{};
    }

    uint32_t c = n->count;
    // When the traits count the keys below the sought one over the whole node, that count also
    // answers whether the key is at most the high key (it is below c exactly then), so the high
    // key is not asked on its own.
    uint32_t m = c;
    bool counted = false;
    if constexpr (requires(uint32_t & o) { probe.CountLess(n->keys, c, o); }) counted = probe.CountLess(n->keys, c, m);
    if (counted ? m < c : c > 0 && probe.Below(n->keys[c - 1])) {
      if (!counted) m = ChildChoice(n, probe);
      if (m < c) {
        Split s = InsertInto(n->child[m], probe, key, entry, p + n->prefix[m]);
        for (uint32_t j = m + 1; j <= c; ++j) ++n->prefix[j];
        if (s.node == nullptr) return Split{};
        return AdoptSplit(n, m, std::move(s), m + 1);
      }
      // Equal to the high key yet above every separator (inexact string equality): the key is
      // treated as above the high key.
    }
    if (n->link != nullptr) {
      Split s = InsertInto(n->link, probe, key, entry, p + n->prefix[c]);
      if (s.node == nullptr) return Split{};
      return AdoptSplit(n, c, std::move(s), 0);
    }
    HangSpine(n, key, entry, p);
    return Split{};
  }

  // A child (or the right link) split: the new left part joins this node before it.
  Split AdoptSplit(Node* n, uint32_t idx, Split s, uint32_t splitIndex) {
    uint32_t c = n->count;
    for (uint32_t i = c; i > idx; --i) {
      MoveToEmptySlot(n->keys[i], n->keys[i - 1]);
      MoveToEmptySlot(n->entries[i], n->entries[i - 1]);
      n->child[i] = n->child[i - 1];
    }
    for (uint32_t j = c + 1; j > idx; --j) n->prefix[j] = n->prefix[j - 1];
    ::new (static_cast<void*>(&n->keys[idx])) Key(SepKey(s));
    ::new (static_cast<void*>(&n->entries[idx])) Entry(SepEntry(s));
    n->child[idx] = s.node;
    n->prefix[idx + 1] = n->prefix[idx] + KeysUnderSplit(s);
    ++n->count;
    if (n->count > kNodeCapacity) return SplitNode(n, splitIndex);
    return Split{};
  }

  // The key is above everything under n and n has no right link: a new chain of one-entry
  // nodes down to a new leaf becomes the right link.
  void HangSpine(Node* n, Key& key, Entry& entry, uint32_t p) {
    Node* w = NewLeaf();
    w->count = 1;
    Node* below = w;
    for (uint32_t lv = 1; lv < n->level; ++lv) {
      Node* s = NewInner();
      s->level = lv;
      CopySlot(s->keys[0], key);
      CopySlot(s->entries[0], entry);
      s->child[0] = below;
      s->count = 1;
      s->prefix[0] = 0;
      s->prefix[1] = 1;
      below = s;
    }
    MoveSlot(w->keys[0], key);
    MoveSlot(w->entries[0], entry);
    // The leaf after which w belongs: the rightmost leaf under n's children.
    Node* c = n->count > 0 ? n->child[n->count - 1] : nullptr;
    for (uint32_t step = 1; c != nullptr && step < n->level; ++step)
      c = c->link != nullptr ? c->link : c->child[c->count - 1];
    n->link = below;
    if (c != nullptr) {
      w->prev = c;
      w->link = c->link;
      if (c->link != nullptr) c->link->prev = w;
      c->link = w;
    }
    cur_.position = p + n->prefix[n->count] + 1;
    cur_.node = w;
    cur_.unit = 1;
  }

  // Splits a node of 8 entries into a new left node of 4 and the rest; `b` is the 1-based index
  // of the entry just placed (0: at the end).
  Split SplitNode(Node* n, uint32_t b) {
    const uint32_t h = n->count / 2;
    Node* m = pool_.Make(n->leaf);
    for (uint32_t i = 0; i < h; ++i) {  // m is new: its slots are empty
      MoveToEmptySlot(m->keys[i], n->keys[i]);
      MoveToEmptySlot(m->entries[i], n->entries[i]);
    }
    m->count = h;
    if (n->leaf) {
      m->link = n;
      m->prev = n->prev;
      if (n->prev != nullptr) n->prev->link = m;
      n->prev = m;
    } else {
      m->level = n->level;
      for (uint32_t i = 0; i < h; ++i) m->child[i] = n->child[i];
      for (uint32_t j = 0; j <= h; ++j) m->prefix[j] = n->prefix[j];
    }
    const uint32_t rest = n->count - h;
    for (uint32_t i = 0; i < rest; ++i) {
      MoveSlot(n->keys[i], n->keys[i + h]);
      MoveSlot(n->entries[i], n->entries[i + h]);
      n->child[i] = n->child[i + h];
    }
    for (uint32_t i = rest; i < n->count; ++i) {
      ClearSlot(n->keys[i]);
      ClearSlot(n->entries[i]);
      n->child[i] = nullptr;
    }
    if (!n->leaf) {
      const uint32_t base = n->prefix[h];
      for (uint32_t j = 0; j <= rest; ++j) n->prefix[j] = n->prefix[j + h] - base;
      for (uint32_t j = rest + 1; j <= n->count; ++j) n->prefix[j] = 0;
    }
    n->count = rest;
    if (b == 0) b = h + rest;
    Split s;
    s.node = m;
    s.count = h;
    s.unit = b > h ? static_cast<int>(b - h) : -static_cast<int>(b);
    return s;
  }

  // Removes the entry of rank t (relative to n), walking down by the prefix counts; returns 0
  // nothing removed, 1 removed, 2 removed and n is now empty (the caller drops it).
  int DeleteRank(Node* n, uint32_t t, bool isRoot) {
    if (n->leaf) {
      if (t < 1 || t > n->count) return 0;
      for (uint32_t i = t - 1; i + 1 < n->count; ++i) {
        MoveSlot(n->keys[i], n->keys[i + 1]);
        MoveSlot(n->entries[i], n->entries[i + 1]);
      }
      --n->count;
      ClearSlot(n->keys[n->count]);
      ClearSlot(n->entries[n->count]);
      if (n->count > 0) return 1;
      if (n->prev != nullptr) n->prev->link = n->link;
      if (n->link != nullptr) n->link->prev = n->prev;
      return 2;
    }
    uint32_t c = n->count;
    uint32_t j = RankChoice(n, t);
    if (j == 0) return 0;
    bool viaLink = j > c;
    uint32_t m = viaLink ? c : j - 1;
    Node* target = viaLink ? n->link : n->child[m];
    if (target == nullptr) return 0;
    int r = DeleteRank(target, t - n->prefix[m], false);
    if (r == 0) return 0;
    if (!viaLink)
      for (uint32_t k = m + 1; k <= c; ++k) --n->prefix[k];
    if (r == 2) {
      FreeSubtree(target);
      if (!viaLink) {
        for (uint32_t i = m; i + 1 < c; ++i) {
          n->keys[i] = std::move(n->keys[i + 1]);
          n->entries[i] = std::move(n->entries[i + 1]);
          n->child[i] = n->child[i + 1];
        }
        for (uint32_t k = m; k < c; ++k) n->prefix[k] = n->prefix[k + 1];
        --n->count;
        n->keys[n->count] = Key{};
        n->entries[n->count] = Entry{};
        n->child[n->count] = nullptr;
        n->prefix[n->count + 1] = 0;
      } else {
        n->link = nullptr;
      }
      if (n->count == 0) {
        if (n->link == nullptr) {
          if (!isRoot) return 2;
          pool_.Drop(n);
          root_ = nullptr;
          return 1;
        }
        if (isRoot && n->level != 1) {
          root_ = n->link;
          n->link = nullptr;
          pool_.Drop(n);
          return 1;
        }
        Node* only = n->link;
        n->link = nullptr;
        const uint32_t hk = only->count - 1;
        n->keys[0] = only->keys[hk];
        n->entries[0] = only->entries[hk];
        n->child[0] = only;
        n->count = 1;
        n->prefix[0] = 0;
        // Everything under the adopted node, its own right links included: they are now this
        // node's first child.
        n->prefix[1] = KeysUnder(only);
      }
    }
    return 1;
  }

  bool CheckNode(const Node* n, uint32_t level, std::string& err, const Node*& expectedPrev, const Node*& lastLeaf,
                 uint32_t& total, const Key*& lastKey) const {
    if (n->leaf != (level == 0)) return (err = "node kind does not match its level"), false;
    if (n->count == 0 || n->count > kNodeCapacity)
      return (err = "node with " + std::to_string(n->count) + " entries"), false;
    for (uint32_t i = 0; i < n->count; ++i)
      if (!Traits::SameKey(n->keys[i], Traits::KeyOf(n->entries[i])))
        return (err = "cached key differs from its entry"), false;
    if (n->leaf) {
      if (n->prev != expectedPrev) return (err = "leaf previous link broken"), false;
      if (expectedPrev != nullptr && expectedPrev->link != n) return (err = "leaf next link broken"), false;
      for (uint32_t i = 0; i < n->count; ++i) {
        if (lastKey != nullptr && Traits::Lt(n->keys[i], *lastKey)) return (err = "leaf keys out of order"), false;
        lastKey = &n->keys[i];
      }
      expectedPrev = n;
      lastLeaf = n;
      total += n->count;
      return true;
    }
    if (n->level != level) return (err = "inner level wrong"), false;
    if (n->prefix[0] != 0) return (err = "first prefix count not 0"), false;
    for (uint32_t i = 0; i < n->count; ++i) {
      const uint32_t before = total;
      if (!CheckNode(n->child[i], level - 1, err, expectedPrev, lastLeaf, total, lastKey)) return false;
      if (n->prefix[i + 1] - n->prefix[i] != total - before)
        return (err = "prefix counts do not match the children at level " + std::to_string(level)), false;
      // Every key under child i is at most its separator.
      if (lastKey != nullptr && Traits::Lt(n->keys[i], *lastKey)) return (err = "key above its separator"), false;
    }
    if (n->link != nullptr) {
      const Key* high = &n->keys[n->count - 1];
      const Node* first = n->link;
      while (!first->leaf) first = first->child[0];
      // Equal keys may straddle a split, so the link's keys are only "not below" the high key.
      if (Traits::Lt(first->keys[0], *high)) return (err = "right link below the high key"), false;
      if (!CheckNode(n->link, level - 1, err, expectedPrev, lastLeaf, total, lastKey)) return false;
    }
    return true;
  }

  NodePool pool_;
  Node* root_ = nullptr;
  uint32_t keyCount_ = 0;
  Cursor cur_;
};

}  // namespace kordal::collections
