// The ordered index of stored records: items in blocks with their sums, kept
// small as records come and go, and the lock that lets readers see it
// whole while a writer applies a commit's changes.
#include "store/item_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "event/event.h"

namespace morvelin {

static_assert(std::endian::native == std::endian::little,
              "ids are summed as little-endian words loaded in place");

namespace {

// A block grows by this many items at a time and gives back its spare room
// once it has more than this: a doubling vector could hold twice its items.
constexpr uint32_t kGrowth = 32;
// Blocks shrunk below this are merged with a neighbour, so that a block's
// directory entry and spare room stay small beside its items.
constexpr uint32_t kMinBlock = 256;
// How full loading and splitting leave a block.
constexpr uint32_t kFillBlock = ItemBlocks::kMaxBlock / 2;

std::array<uint64_t, 4> words(const std::array<uint8_t, 32>& id) {
  std::array<uint64_t, 4> w;
  std::memcpy(w.data(), id.data(), 32);
  return w;
}

void addWords(std::array<uint64_t, 4>& sum, const std::array<uint64_t, 4>& w) {
  uint64_t carry = 0;
  for (size_t k = 0; k < 4; ++k) {
    const uint64_t partial = sum[k] + w[k];
    const uint64_t total = partial + carry;
    carry = static_cast<uint64_t>(partial < sum[k]) | static_cast<uint64_t>(total < partial);
    sum[k] = total;
  }
}

}  // namespace

// ---- Item, IdSum -------------------------------------------------------------

std::optional<Item> Item::Of(int64_t created_at, std::string_view id_hex) {
  Item item;
  item.created_at = created_at < 0 ? 0 : static_cast<uint64_t>(created_at);
  if (!decodeHex(id_hex, item.id.data(), item.id.size())) return std::nullopt;
  return item;
}

std::string Item::IdHex() const { return toHex(id.data(), id.size()); }

void IdSum::Add(const std::array<uint8_t, 32>& id) { addWords(limbs, words(id)); }

void IdSum::Add(const IdSum& other) { addWords(limbs, other.limbs); }

void IdSum::Sub(const std::array<uint8_t, 32>& id) {
  // Adding the two's complement subtracts modulo 2^256.
  std::array<uint64_t, 4> negated = words(id);
  for (uint64_t& w : negated) w = ~w;
  addWords(negated, {1, 0, 0, 0});
  addWords(limbs, negated);
}

std::array<uint8_t, 32> IdSum::Bytes() const {
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), limbs.data(), 32);
  return out;
}

// ---- ItemBlocks --------------------------------------------------------------

void ItemBlocks::Block::Reserve(uint32_t wanted) {
  auto moved = std::make_unique<Item[]>(wanted);
  // A block reserved for the first time has no items to move, and no
  // array: memcpy from null is undefined even for no bytes.
  if (size > 0) std::memcpy(moved.get(), items.get(), sizeof(Item) * size);
  items = std::move(moved);
  capacity = wanted;
}

ItemBlocks ItemBlocks::FromSorted(std::span<const Item> sorted) {
  ItemBlocks out;
  const size_t count = (sorted.size() + kFillBlock - 1) / kFillBlock;
  out.blocks_.reserve(count);
  size_t at = 0;
  for (size_t b = 0; b < count; ++b) {
    // Even shares, so that no block but a lone one starts small.
    const auto n = static_cast<uint32_t>(sorted.size() * (b + 1) / count - at);
    Block block;
    block.Reserve(n);
    std::memcpy(block.items.get(), sorted.data() + at, sizeof(Item) * n);
    block.size = n;
    for (uint32_t i = 0; i < n; ++i) block.sum.Add(block.items[i].id);
    out.blocks_.push_back(std::move(block));
    at += n;
  }
  out.size_ = sorted.size();
  out.Renumber(0);
  return out;
}

size_t ItemBlocks::BlockFor(const Item& item) const {
  return static_cast<size_t>(
      std::partition_point(blocks_.begin(), blocks_.end(),
                           [&](const Block& block) { return block.last() < item; }) -
      blocks_.begin());
}

std::pair<size_t, uint32_t> ItemBlocks::Locate(size_t pos) const {
  if (pos >= size_) return {blocks_.size(), 0};
  const size_t b =
      static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin()) - 1;
  return {b, static_cast<uint32_t>(pos - starts_[b])};
}

void ItemBlocks::Renumber(size_t b) {
  starts_.resize(blocks_.size());
  size_t pos = b == 0 ? 0 : starts_[b - 1] + blocks_[b - 1].size;
  for (; b < blocks_.size(); ++b) {
    starts_[b] = pos;
    pos += blocks_[b].size;
  }
}

bool ItemBlocks::Insert(const Item& item) {
  // No block is ever empty but the first one, about to take its first item.
  if (blocks_.empty()) blocks_.emplace_back();
  const size_t b = blocks_[0].size == 0 ? 0 : std::min(BlockFor(item), blocks_.size() - 1);
  Block& block = blocks_[b];
  Item* end = block.items.get() + block.size;
  Item* at = std::lower_bound(block.items.get(), end, item);
  if (at != end && *at == item) return false;
  const auto offset = static_cast<uint32_t>(at - block.items.get());
  if (block.size == block.capacity) block.Reserve(block.capacity + kGrowth);
  Item* items = block.items.get();
  std::memmove(items + offset + 1, items + offset, sizeof(Item) * (block.size - offset));
  items[offset] = item;
  ++block.size;
  block.sum.Add(item.id);
  ++size_;
  if (block.size >= kMaxBlock) {
    SplitBlock(b);
  } else {
    Renumber(b + 1);
  }
  return true;
}

bool ItemBlocks::Erase(const Item& item) {
  const size_t b = BlockFor(item);
  if (b == blocks_.size()) return false;
  Block& block = blocks_[b];
  Item* end = block.items.get() + block.size;
  Item* at = std::lower_bound(block.items.get(), end, item);
  if (at == end || *at != item) return false;
  std::memmove(at, at + 1, sizeof(Item) * static_cast<size_t>(end - at - 1));
  --block.size;
  block.sum.Sub(item.id);
  --size_;
  if (block.size == 0) {
    blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(b));
    Renumber(b);
    return true;
  }
  if (block.capacity - block.size > kGrowth) block.Reserve(block.size);
  if (block.size < kMinBlock && blocks_.size() > 1) {
    MergeSmall(b);
  } else {
    Renumber(b + 1);
  }
  return true;
}

void ItemBlocks::SplitBlock(size_t b) {
  Block& left = blocks_[b];
  const uint32_t keep = left.size / 2;
  Block right;
  right.Reserve(left.size - keep);
  right.size = left.size - keep;
  std::memcpy(right.items.get(), left.items.get() + keep, sizeof(Item) * right.size);
  for (uint32_t i = 0; i < right.size; ++i) {
    right.sum.Add(right.items[i].id);
    left.sum.Sub(right.items[i].id);
  }
  left.size = keep;
  left.Reserve(keep);
  blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(b) + 1, std::move(right));
  Renumber(b + 1);
}

void ItemBlocks::MergeSmall(size_t b) {
  const size_t l = b + 1 < blocks_.size() ? b : b - 1;
  Block& left = blocks_[l];
  Block& right = blocks_[l + 1];
  left.Reserve(left.size + right.size);
  std::memcpy(left.items.get() + left.size, right.items.get(), sizeof(Item) * right.size);
  left.size += right.size;
  left.sum.Add(right.sum);
  blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(l) + 1);
  if (blocks_[l].size >= kMaxBlock) {
    SplitBlock(l);
  } else {
    Renumber(l + 1);
  }
}

bool ItemBlocks::Contains(const Item& item) const {
  const size_t b = BlockFor(item);
  if (b == blocks_.size()) return false;
  const Block& block = blocks_[b];
  return std::binary_search(block.items.get(), block.items.get() + block.size, item);
}

size_t ItemBlocks::LowerBound(const Item& bound) const {
  const size_t b = BlockFor(bound);
  if (b == blocks_.size()) return size_;
  const Block& block = blocks_[b];
  return starts_[b] + static_cast<size_t>(
                   std::lower_bound(block.items.get(), block.items.get() + block.size, bound) -
                   block.items.get());
}

const Item& ItemBlocks::At(size_t i) const {
  auto [b, offset] = Locate(i);
  return blocks_[b].items[offset];
}

IdSum ItemBlocks::Sum(size_t begin, size_t end) const {
  IdSum sum;
  if (begin >= end) return sum;
  auto [b, i] = Locate(begin);
  for (size_t left = end - begin; left > 0; ++b, i = 0) {
    const Block& block = blocks_[b];
    if (i == 0 && left >= block.size) {
      sum.Add(block.sum);
      left -= block.size;
      continue;
    }
    for (; i < block.size && left > 0; ++i, --left) sum.Add(block.items[i].id);
  }
  return sum;
}

size_t ItemBlocks::MemoryBytes() const {
  size_t bytes = blocks_.capacity() * sizeof(Block) + starts_.capacity() * sizeof(size_t);
  for (const Block& block : blocks_) bytes += sizeof(Item) * block.capacity;
  return bytes;
}

// ---- ItemIndex ---------------------------------------------------------------

void ItemIndex::Reset(ItemBlocks items) {
  MutexLock first(gate_);
  WriterLock lock(mu_);
  items_ = std::move(items);
}

void ItemIndex::Apply(std::span<const Change> changes) {
  if (changes.empty()) return;
  MutexLock first(gate_);
  WriterLock lock(mu_);
  for (const Change& change : changes) {
    if (change.added) {
      items_.Insert(change.item);
    } else {
      items_.Erase(change.item);
    }
  }
}

bool ItemIndex::Contains(const Item& item) const {
  return Read([&](const ItemBlocks& items) { return items.Contains(item); });
}

size_t ItemIndex::Size() const {
  return Read([](const ItemBlocks& items) { return items.size(); });
}

}  // namespace morvelin
