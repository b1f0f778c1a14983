#include "pipeline/output/httpout/batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <tuple>
#include <unordered_map>

#include "pipeline/output/httpout/parallel_gzip.h"
#include "pipeline/output/httpout/payload.h"

namespace quorvand::pipeline::output::httpout {

Batch::rootState::~rootState() {
  // Pieces still being made read the records' payloads.
  early.reset();
  if (!recycle) return;
  sealed.clear();
  recycle(std::move(sealed));
}

std::shared_ptr<Batch> NewBatch(std::string partition, uint64_t seq, std::vector<Record> sealed,
                                int gzipLevel, RecordRecycler recycle, std::shared_ptr<pieceStream> early) {
  auto state = std::make_shared<Batch::rootState>();
  state->recycle = std::move(recycle);
  if (gzipLevel != 0 && gzipLevel != -2) state->early = std::move(early);
  state->partition = std::move(partition);
  state->seq = seq;
  state->sealed = std::move(sealed);
  state->gzipLevel = gzipLevel;
  state->allWire.reserve(state->sealed.size());
  // One pass over the records, which the batcher sealing them waits for:
  // the wire records, their sums and the earliest time together. The time
  // sits beside RawBytes in the record, so finding it here costs next to
  // nothing, while a pass of its own for each delivered root (the sender's
  // metrics ask for it between a root's answer and the next root's post)
  // took a quarter of a millisecond over records long out of the cache.
  Batch::wireSums sums;
  int64_t minTime = 0;
  for (const Record& r : state->sealed) {
    const int64_t t = r.Meta.Time.time_since_epoch().count();
    if (t != 0 && (minTime == 0 || t < minTime)) minTime = t;
    if (r.Payload.empty()) continue;
    state->allWire.push_back(&r);
    sums.payloadBytes += static_cast<int64_t>(r.Payload.size());
    sums.rawBytes += r.Meta.RawBytes;
  }
  state->minTime = core::WallTime(core::WallTime::duration(minTime));
  std::vector<const Record*> wire = state->allWire;
  return std::make_shared<Batch>(Batch::token{}, std::move(state), true, std::move(wire),
                                 std::vector<std::shared_ptr<const Record>>{}, sums);
}

namespace {
Batch::wireSums sumsOf(std::span<const Record* const> wire) {
  Batch::wireSums sums;
  for (const Record* r : wire) {
    sums.payloadBytes += static_cast<int64_t>(r->Payload.size());
    sums.rawBytes += r->Meta.RawBytes;
  }
  return sums;
}
}  // namespace

Batch::Batch(token, std::shared_ptr<const rootState> state, bool isRoot, std::vector<const Record*> wire,
             std::vector<std::shared_ptr<const Record>> owned, wireSums sums)
    : state_(std::move(state)),
      isRoot_(isRoot),
      wire_(std::move(wire)),
      owned_(std::move(owned)),
      payloadBytes_(sums.payloadBytes),
      rawBytes_(sums.rawBytes) {}

void Batch::ReleasePayloads() {
  if (isRoot_ || state_->gzipLevel != 0) return;
  // The records belong to the sealed batch's state, which hands them out
  // read-only; this batch's are its alone until the tree completes.
  for (const Record* r : wire_) std::string().swap(const_cast<Record*>(r)->Payload);
}

std::string Batch::Payload() const {
  std::string out;
  out.reserve(static_cast<size_t>(PayloadBytes()));
  for (const Record* r : wire_) out.append(r->Payload);
  return out;
}

int Batch::CohortCount() const {
  return static_cast<int>(state_->sealed.size() - state_->allWire.size());
}

core::WallTime Batch::MinTime() const {
  // The root's wire and cohort records are all the sealed ones.
  if (isRoot_) return state_->minTime;
  core::WallTime min{};
  auto consider = [&min](core::WallTime t) {
    if (t.time_since_epoch().count() == 0) return;
    if (min.time_since_epoch().count() == 0 || t < min) min = t;
  };
  for (const Record* r : wire_) consider(r->Meta.Time);
  for (const Record& r : state_->sealed) {
    if (r.Payload.empty()) consider(r.Meta.Time);
  }
  return min;
}

void Batch::PlanPieces(size_t target, size_t bodyBytes) const {
  if (!isRoot_ || target == 0 || state_->gzipLevel == 0 || state_->gzipLevel == -2) return;
  pieceBody_.store(bodyBytes, std::memory_order_relaxed);
  pieceTarget_.store(target, std::memory_order_relaxed);
}

const pieceSet* Batch::pieces() const {
  std::call_once(piecesOnce_, [this] {
    const size_t target = pieceTarget_.load(std::memory_order_relaxed);
    const bool early = isRoot_ && state_->early;
    if (pieces_ || (target == 0 && !early)) return;
    std::vector<std::string_view> parts;
    parts.reserve(wire_.size());
    for (const Record* r : wire_) parts.emplace_back(r->Payload);
    if (early) {
      pieces_ = state_->early->finish(parts);
    } else {
      pieces_ = compressPieces(state_->gzipLevel, parts, target, piecesCoder(state_->gzipLevel),
                               pieceBody_.load(std::memory_order_relaxed));
    }
    pieceFrom_ = 0;
    pieceTo_ = pieces_->count();
    // The pieces tell what the whole body would be, give or take the few
    // per cent that their separate starts cost: roots keep being expected
    // over or under the limit from the roots just made, without one of
    // them compressed whole on one core to find out.
    if (!pieces_->err) noteBodySize(state_->gzipLevel, PayloadBytes(), pieces_->gzipSizeBounds(0, pieces_->count()).first);
  });
  if (!pieces_ || pieces_->err) return nullptr;
  piecesMade_.store(true, std::memory_order_release);
  return pieces_.get();
}

void Batch::sharePieces(std::shared_ptr<const pieceSet> set, size_t from, size_t to, size_t wireLo) {
  pieces_ = std::move(set);
  pieceFrom_ = from;
  pieceTo_ = to;
  wireLo_ = wireLo;
}

core::Result<std::string_view> Batch::Compressed() const {
  std::call_once(compressOnce_, [this] {
    if (state_->gzipLevel == 0) {
      compressed_ = Payload();
    } else if (const pieceSet* set = pieces()) {
      auto gz = set->gzip(pieceFrom_, pieceTo_, pieceInput());
      if (gz) {
        compressed_ = std::move(*gz);
      } else {
        compressErr_ = gz.error();
      }
    } else {
      std::vector<std::string_view> parts;
      parts.reserve(wire_.size());
      for (const Record* r : wire_) parts.emplace_back(r->Payload);
      // Large bodies compress on several cores (one gzip member still).
      auto gz = gzipBody(state_->gzipLevel, parts);
      if (gz) {
        compressed_ = std::move(*gz);
        if (isRoot_) noteBodySize(state_->gzipLevel, PayloadBytes(), static_cast<int64_t>(compressed_.size()));
      } else {
        compressErr_ = gz.error();
      }
    }
    bodyMade_.store(true, std::memory_order_release);
  });
  if (compressErr_) return std::unexpected(*compressErr_);
  return std::string_view(compressed_);
}

std::optional<int64_t> Batch::CompressedSize() const {
  if (state_->gzipLevel == 0) return PayloadBytes();
  // Made of pieces: known without putting the body together, which a batch
  // that is split never needs.
  if (const pieceSet* set = pieces()) {
    auto size = set->gzipSize(pieceFrom_, pieceTo_, pieceInput());
    if (!size) return std::nullopt;
    return *size;
  }
  auto body = Compressed();
  if (!body) return std::nullopt;
  return static_cast<int64_t>(body->size());
}

std::optional<bool> Batch::CompressedOver(int64_t limit) const {
  if (state_->gzipLevel == 0) return PayloadBytes() > limit;
  if (const pieceSet* set = pieces()) {
    // The bounds mostly decide without reopening a piece, which a batch
    // that is split never needs.
    const auto [lo, hi] = set->gzipSizeBounds(pieceFrom_, pieceTo_);
    if (lo > limit) return true;
    if (hi <= limit) return false;
  }
  const std::optional<int64_t> size = CompressedSize();
  if (!size) return std::nullopt;
  return *size > limit;
}

pieceSet::inputFn Batch::pieceInput() const {
  // Pieces count the root's wire records, which every batch of the tree
  // shares.
  return [this](size_t i, std::string& out) {
    const pieceSet& set = *pieces_;
    for (size_t k = set.starts[i]; k < set.starts[i + 1]; ++k) out.append(state_->allWire[k]->Payload);
  };
}

core::Result<std::shared_ptr<Batch>> Batch::WithEdits(std::span<const int> drop,
                                                       std::span<const Replacement> replace) const {
  const int n = WireCount();
  std::vector<char> dropped(static_cast<size_t>(n), 0);
  for (int i : drop) {
    if (i < 0 || i >= n) return core::Fail(fmt::format("drop index {} out of range ({} wire records)", i, n));
    dropped[static_cast<size_t>(i)] = 1;
  }
  std::vector<const Replacement*> byIndex(static_cast<size_t>(n), nullptr);
  for (const Replacement& r : replace) {
    if (r.Index < 0 || r.Index >= n) {
      return core::Fail(fmt::format("replace index {} out of range ({} wire records)", r.Index, n));
    }
    const auto at = static_cast<size_t>(r.Index);
    if (dropped[at]) return core::Fail(fmt::format("record {} both dropped and replaced", r.Index));
    if (r.Payload.empty()) {
      return core::Fail(fmt::format("replace index {} with an empty payload (use drop)", r.Index));
    }
    if (byIndex[at] != nullptr) return core::Fail(fmt::format("record {} replaced twice", r.Index));
    byIndex[at] = &r;
  }
  std::vector<const Record*> wire;
  wire.reserve(wire_.size());
  std::vector<std::shared_ptr<const Record>> owned = owned_;
  for (size_t i = 0; i < wire_.size(); ++i) {
    if (dropped[i]) continue;
    if (byIndex[i] == nullptr) {
      wire.push_back(wire_[i]);
      continue;
    }
    auto rec = std::make_shared<Record>(Record{byIndex[i]->Payload, wire_[i]->Meta});
    wire.push_back(rec.get());
    owned.push_back(std::move(rec));
  }
  const wireSums sums = sumsOf(wire);
  return std::make_shared<Batch>(token{}, state_, false, std::move(wire), std::move(owned), sums);
}

std::pair<std::shared_ptr<Batch>, std::shared_ptr<Batch>> Batch::makeHalves() const {
  const auto half = wire_.size() / 2;
  std::vector<const Record*> left(wire_.begin(), wire_.begin() + static_cast<ptrdiff_t>(half));
  std::vector<const Record*> right(wire_.begin() + static_cast<ptrdiff_t>(half), wire_.end());
  // The right half's sums are what the left one leaves of this batch's.
  const wireSums ls = sumsOf(left);
  const wireSums rs{payloadBytes_ - ls.payloadBytes, rawBytes_ - ls.rawBytes};
  auto l = std::make_shared<Batch>(token{}, state_, false, std::move(left), owned_, ls);
  auto r = std::make_shared<Batch>(token{}, state_, false, std::move(right), owned_, rs);
  // Pieces are shared only once made (a split never waits for them), and
  // only where the split falls between two of them.
  if (piecesMade_.load(std::memory_order_acquire)) {
    const pieceSet* set = pieces();
    const size_t at = set != nullptr ? set->pieceAt(wireLo_ + half) : pieceSet::npos;
    if (at != pieceSet::npos && at > pieceFrom_ && at < pieceTo_) {
      l->sharePieces(pieces_, pieceFrom_, at, wireLo_);
      r->sharePieces(pieces_, at, pieceTo_, wireLo_ + half);
    }
  }
  return {std::move(l), std::move(r)};
}

std::pair<std::shared_ptr<Batch>, std::shared_ptr<Batch>> Batch::SplitHalves() const {
  {
    std::lock_guard lock(halvesMu_);
    // Halves made once a batch was split are not worth making ahead.
    halvesMade_ = true;
    if (preparedLeft_) return {std::move(preparedLeft_), std::move(preparedRight_)};
  }
  return makeHalves();
}

std::pair<std::shared_ptr<Batch>, std::shared_ptr<Batch>> Batch::PrepareHalves() const {
  if (wire_.size() < 2) return {};
  std::lock_guard lock(halvesMu_);
  if (halvesMade_) return {};
  halvesMade_ = true;
  std::tie(preparedLeft_, preparedRight_) = makeHalves();
  return {preparedLeft_, preparedRight_};
}

std::vector<std::function<void()>> Batch::Callbacks() const {
  std::vector<std::function<void()>> out;
  std::unordered_map<std::string_view, size_t> seen;
  for (const Record& r : state_->sealed) {
    if (!r.Meta.Ack) continue;
    if (!r.Meta.AckID.empty()) {
      auto [it, fresh] = seen.try_emplace(r.Meta.AckID, out.size());
      if (!fresh) {
        out[it->second] = r.Meta.Ack;
        continue;
      }
    }
    out.push_back(r.Meta.Ack);
  }
  return out;
}

namespace {
// Payload bytes of an open batch's pieces: an eighth of a full batch, so
// that what is left at the seal compresses in a fraction of a post.
size_t earlyPieceBytes(int64_t rawBatchSize) {
  return static_cast<size_t>(std::clamp<int64_t>(rawBatchSize / 8, int64_t{256} << 10, int64_t{1} << 20));
}
}  // namespace

openPieces::openPieces(int gzipLevel, int64_t rawBatchSize, int64_t maxCompressed)
    : level_(gzipLevel),
      rawBatchSize_(rawBatchSize),
      maxCompressed_(maxCompressed),
      pieceBytes_(earlyPieceBytes(rawBatchSize)) {}

void openPieces::appended(const std::vector<Record>& open) {
  if (open.size() == 1) {
    // A new open batch: compressed as it comes when its body is expected
    // to be posted whole. The first batches, before any body was made,
    // are not.
    stream_.reset();
    from_ = 0;
    bytes_ = 0;
    total_ = 0;
    on_ = false;
    if (level_ != 0 && level_ != -2 && rawBatchSize_ >= static_cast<int64_t>(2 * pieceBytes_)) {
      const int64_t expect = predictBodySize(level_, rawBatchSize_);
      on_ = expect > 0 && (maxCompressed_ <= 0 || expect <= maxCompressed_ / 8 * 7);
    }
  }
  if (!on_) return;
  const size_t n = open.back().Payload.size();
  bytes_ += n;
  total_ += n;
  // Near the size cut the pieces get smaller (see the header).
  const bool last = rawBatchSize_ - static_cast<int64_t>(total_) < static_cast<int64_t>(2 * pieceBytes_);
  if (bytes_ >= (last ? pieceBytes_ / 4 : pieceBytes_)) cut(open);
}

void openPieces::cut(const std::vector<Record>& open) {
  static_assert(std::is_nothrow_move_constructible_v<Record>,
                "a growing open batch must move its records' payloads, not copy them");
  std::vector<std::string_view> views;
  views.reserve(open.size() - from_);
  size_t inside = 0;  // bytes of payloads kept inside their records
  for (size_t i = from_; i < open.size(); ++i) {
    const std::string& p = open[i].Payload;
    if (p.empty()) continue;
    views.emplace_back(p);
    const auto* obj = reinterpret_cast<const char*>(&open[i]);
    if (p.data() >= obj && p.data() < obj + sizeof(Record)) inside += p.size();
  }
  std::unique_ptr<char[]> owned;
  if (inside > 0) {
    // Rare: such a payload moves with its record; the whole run is copied.
    owned.reset(new char[bytes_]);
    size_t at = 0;
    for (std::string_view& v : views) {
      std::memcpy(owned.get() + at, v.data(), v.size());
      v = std::string_view(owned.get() + at, v.size());
      at += v.size();
    }
  }
  if (!stream_) stream_ = std::make_shared<pieceStream>(level_, pieceBytes_ / 4);
  stream_->add(std::move(views), std::move(owned));
  from_ = open.size();
  bytes_ = 0;
}

std::shared_ptr<pieceStream> openPieces::take() {
  on_ = false;
  from_ = 0;
  bytes_ = 0;
  total_ = 0;
  return std::move(stream_);
}

}  // namespace quorvand::pipeline::output::httpout
