#include "agents/proto/tcp/sniffer/reader/tcp_reader.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "agents/bitutils/bitutils.h"
#include "agents/proto/tcp/sniffer/tcp_stream.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/fault.h"

namespace qx::sniffer {

namespace {

// Memory of copied segments of up to a full Ethernet segment is kept for
// reuse, in two sizes (short segments are the most common and should not
// hold a full one's memory): each task keeps blocks, and blocks freed on one
// task (a connection worker) travel back to the one that copies (the capture
// task) in batches through a shared depot, instead of one free and one
// allocation per segment across tasks.
constexpr size_t kClassBytes[2] = {256, 2048};
constexpr size_t kBlockBatch = 32;
constexpr size_t kDepotBatches = 32;

// The class of a payload length, or -1 when it is not pooled.
int classOf(size_t payload) {
  for (int c = 0; c < 2; ++c) {
    if (sizeof(SavedPacket) + payload <= kClassBytes[c]) return c;
  }
  return -1;
}

struct Block {
  Block* next;
};

struct BlockDepot {
  std::mutex mu;
  std::vector<Block*> chains[2];  // each chain of kBlockBatch blocks
};
BlockDepot& blockDepot() {
  static auto* d = new BlockDepot();  // never destroyed: tasks may end during the process's exit
  return *d;
}

void freeChain(Block* b) {
  while (b != nullptr) {
    Block* next = b->next;
    ::operator delete(static_cast<void*>(b));
    b = next;
  }
}

struct BlockCache {
  Block* head[2] = {nullptr, nullptr};
  size_t n[2] = {0, 0};

  void* take(int c) {
    if (head[c] == nullptr) {
      BlockDepot& d = blockDepot();
      std::lock_guard<std::mutex> lk(d.mu);
      if (!d.chains[c].empty()) {
        head[c] = d.chains[c].back();
        d.chains[c].pop_back();
        n[c] = kBlockBatch;
      }
    }
    if (head[c] == nullptr) return ::operator new(kClassBytes[c]);
    Block* b = head[c];
    head[c] = b->next;
    --n[c];
    return b;
  }

  // Splits a batch off the front.
  Block* split(int c) {
    Block* chain = head[c];
    Block* last = chain;
    for (size_t i = 1; i < kBlockBatch; ++i) last = last->next;
    head[c] = last->next;
    last->next = nullptr;
    n[c] -= kBlockBatch;
    return chain;
  }
  static void toDepot(int c, Block* chain) {
    BlockDepot& d = blockDepot();
    {
      std::lock_guard<std::mutex> lk(d.mu);
      if (d.chains[c].size() < kDepotBatches) {
        d.chains[c].push_back(chain);
        return;
      }
    }
    freeChain(chain);
  }

  void give(int c, void* mem) {
    auto* b = static_cast<Block*>(mem);
    b->next = head[c];
    head[c] = b;
    if (++n[c] >= 2 * kBlockBatch) toDepot(c, split(c));
  }

  ~BlockCache() {
    for (int c = 0; c < 2; ++c) {
      while (n[c] >= kBlockBatch) toDepot(c, split(c));
      freeChain(head[c]);
    }
  }
};

BlockCache& blockCache() {
  thread_local BlockCache c;
  return c;
}

}  // namespace

PacketPtr CopyPacket(const pkt::TcpPacket& p) {
  const size_t n = p.Payload.size();
  const int c = classOf(n);
  void* mem = c >= 0 ? blockCache().take(c) : ::operator new(sizeof(SavedPacket) + n);
  auto* s = new (mem) SavedPacket{p};
  uint8_t* bytes = static_cast<uint8_t*>(mem) + sizeof(SavedPacket);
  if (n > 0) std::memcpy(bytes, p.Payload.data(), n);
  s->pkt.Payload = std::span<const uint8_t>(bytes, n);
  s->pkt.Saved = true;
  return PacketPtr(s);
}

namespace {

// One owned copy of the bytes of the segments [i, j) of v, which continue
// one another, with the record of the first and the latest capture time.
template <class V>
StoredPacket Joined(const V& v, size_t i, size_t j, bool first) {
  thread_local std::vector<uint8_t> buf;
  buf.clear();
  pkt::TcpPacket rec = *v[i].pkt;
  rec.Seq = v[i].seq;
  for (size_t k = i; k < j; ++k) {
    const std::span<const uint8_t> b = v[k].bytes();
    buf.insert(buf.end(), b.begin(), b.end());
    if (!first && v[k].pkt->Timestamp > rec.Timestamp) rec.Timestamp = v[k].pkt->Timestamp;
  }
  rec.Payload = std::span<const uint8_t>(buf.data(), buf.size());
  PacketPtr copy = CopyPacket(rec);
  const pkt::TcpPacket* r = &copy->pkt;
  StoredPacket out(r, std::move(copy));
  if (buf.capacity() > (1u << 20)) std::vector<uint8_t>().swap(buf);
  return out;
}

}  // namespace

void tcpStream::join(size_t i, size_t j, bool first) {
  if (j - i < 2) return;
  StoredPacket sp = Joined(packets, i, j, first);
  for (size_t k = i; k < j; ++k) heldBytes -= heldBy(packets[k]);
  heldBytes += heldBy(sp);
  packets.replace(i, j, std::move(sp));
}

void tcpStream::joinHeld(size_t i, size_t j, bool first) {
  if (j - i < 2) return;
  StoredPacket sp = Joined(held, i, j, first);
  for (size_t k = i; k < j; ++k) heldBytes -= heldBy(held[k]);
  heldBytes += heldBy(sp);
  held[i] = std::move(sp);
  held.erase(held.begin() + static_cast<std::ptrdiff_t>(i + 1), held.begin() + static_cast<std::ptrdiff_t>(j));
}

void SavedPacketDeleter::operator()(SavedPacket* p) const noexcept {
  const int c = classOf(p->pkt.Payload.size());
  p->~SavedPacket();
  if (c >= 0) {
    blockCache().give(c, p);
  } else {
    ::operator delete(static_cast<void*>(p));
  }
}

namespace {

// Entry k+1 continues entry k: both hold bytes and the second starts at the
// next sequence number (32-bit, wrapping). What the segments acknowledge of
// the other direction says nothing about their own bytes.
bool Continues(const tcpStream& s, size_t k) {
  const StoredPacket& a = s.packets[k];
  const StoredPacket& b = s.packets[k + 1];
  return !a.isHole() && !b.isHole() && b.seq == a.end();
}

struct Walk {
  size_t taken = 0;
  uint32_t ix = 0;
  uint32_t offset = 0;
};

// Takes up to n bytes of the readable run from (ix, offset), copying them to
// dst when it is not null; answers the count and the position after the last
// byte taken. Never moves the reader.
Walk WalkRun(const tcpStream& s, uint32_t ix, uint32_t offset, size_t n, uint8_t* dst) {
  Walk w{0, ix, offset};
  if (n == 0 || ix >= s.size()) return w;
  auto takeFrom = [&](size_t k, uint32_t from) {
    std::span<const uint8_t> pl = s.packets[k].bytes();
    size_t avail = from < pl.size() ? pl.size() - from : 0;
    size_t t = std::min(n - w.taken, avail);
    if (dst != nullptr && t > 0) std::memcpy(dst + w.taken, pl.data() + from, t);
    w.taken += t;
    w.ix = static_cast<uint32_t>(k);
    w.offset = from + static_cast<uint32_t>(t);
  };
  takeFrom(ix, offset);
  for (size_t k = ix; w.taken < n && k + 1 < s.size() && Continues(s, k); ++k) takeFrom(k + 1, 0);
  return w;
}

// The index of the entry where the readable run from (ix, offset) ends: the
// hole that stops it, or the number of entries when it runs to the end.
size_t RunEnd(const tcpStream& s, uint32_t ix) {
  size_t k = ix;
  if (k >= s.size() || s.packets[k].isHole()) return k;
  while (k + 1 < s.size() && Continues(s, k)) ++k;
  return k + 1;
}

}  // namespace

rt::Result<size_t> TcpReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  // Within the current segment: one copy, no walk.
  if (ix_ < stream_->size()) {
    std::span<const uint8_t> pl = stream_->packets[ix_].bytes();
    if (offset_ <= pl.size() && buf.size() <= pl.size() - offset_) {
      std::memcpy(buf.data(), pl.data() + offset_, buf.size());
      offset_ += static_cast<uint32_t>(buf.size());
      return buf.size();
    }
  }
  Walk w = WalkRun(*stream_, ix_, offset_, buf.size(), buf.data());
  if (w.taken < buf.size()) return {w.taken, rt::ErrEOF()};
  ix_ = w.ix;
  offset_ = w.offset;
  return w.taken;
}

rt::Result<uint8_t> TcpReader::ReadByte() {
  uint8_t b = 0;
  Walk w = WalkRun(*stream_, ix_, offset_, 1, &b);
  if (w.taken < 1) return rt::ErrEOF();
  ix_ = w.ix;
  offset_ = w.offset;
  return b;
}

rt::Result<uint64_t> TcpReader::ReadUnsignedInt_le(uint8_t length) {
  if (length == 0) return uint64_t{0};
  uint8_t bytes[255];
  Walk w = WalkRun(*stream_, ix_, offset_, length, bytes);
  if (w.taken < length) return rt::ErrEOF();
  ix_ = w.ix;
  offset_ = w.offset;
  uint64_t v = 0;
  for (size_t i = 0; i < std::min<size_t>(length, 8); ++i) v |= uint64_t{bytes[i]} << (8 * i);
  return v;
}

rt::Result<uint64_t> TcpReader::ReadUnsignedInt_be(uint8_t length) {
  auto [le, err] = ReadUnsignedInt_le(length);
  if (err) return err;
  return bitutils::SwitchEndianness(le, length);
}

uint32_t TcpReader::remainingBytesWalk() const { return PayloadStats().readableBytes; }

bool TcpReader::hasBytesWalk(size_t n) const {
  const tcpStream& s = *stream_;
  if (n == 0) return true;
  if (ix_ >= s.size()) return false;
  const uint32_t len = s.packets[ix_].len();
  size_t have = offset_ < len ? len - offset_ : 0;
  for (size_t k = ix_; have < n && k + 1 < s.size() && Continues(s, k); ++k) have += s.packets[k + 1].len();
  return have >= n;
}

bool TcpReader::Skip(size_t n) {
  if (!HasBytes(n)) return false;
  Walk w = WalkRun(*stream_, ix_, offset_, n, nullptr);
  ix_ = w.ix;
  offset_ = w.offset;
  return true;
}

PayloadStatsResult TcpReader::PayloadStats() const {
  const tcpStream& s = *stream_;
  PayloadStatsResult r;
  if (ix_ >= s.size()) return r;
  const StoredPacket& cur = s.packets[ix_];
  const uint32_t len = cur.len();
  const uint32_t left = offset_ < len ? len - offset_ : 0;
  // A segment read to its end no longer counts; a hole does.
  r.totalPackets = static_cast<uint32_t>(s.size() - ix_) - (left == 0 && !cur.isHole() ? 1 : 0);
  r.readablePackets = left > 0 ? 1 : 0;
  r.readableBytes = left;
  for (size_t k = ix_; k + 1 < s.size() && Continues(s, k); ++k) {
    ++r.readablePackets;
    r.readableBytes += s.packets[k + 1].len();
  }
  return r;
}

uint32_t TcpReader::holeAfterRun() const {
  const tcpStream& s = *stream_;
  const size_t k = RunEnd(s, ix_);
  return k < s.size() && s.packets[k].isHole() ? s.holeLen(k) : 0;
}

bool TcpReader::SkipPastHole() {
  const tcpStream& s = *stream_;
  if (s.holes == 0) return false;
  const size_t k = RunEnd(s, ix_);
  if (k >= s.size() || !s.packets[k].isHole()) return false;
  ix_ = static_cast<uint32_t>(k + 1);
  offset_ = 0;
  return true;
}

CaptureTime TcpReader::getTimestampWalk() const {
  const tcpStream& s = *stream_;
  if (ix_ >= s.size()) return kZeroTime;
  if (offset_ < s.packets[ix_].len()) return s.packets[ix_].pkt->Timestamp;  // a hole holds no byte
  if (s.packets[ix_].isHole()) return kZeroTime;
  if (ix_ + 1 < s.size() && Continues(s, ix_)) return s.packets[ix_ + 1].pkt->Timestamp;
  return kZeroTime;
}

CaptureTime TcpReader::latestTimestampWalk(Offset from) const {
  const tcpStream& s = *stream_;
  // The segment of the byte before the position, and that of the byte at `from`.
  if (ix_ == 0 && offset_ == 0) return kZeroTime;
  size_t last = offset_ > 0 ? ix_ : ix_ - 1;
  if (last == from.packetIx && last < s.size() && !s.packets[last].isHole()) {
    return s.packets[last].pkt->Timestamp;  // one segment
  }
  size_t first = from.packetIx;
  if (first < s.size() && from.packetOffset >= s.packets[first].len()) ++first;
  if (last >= s.size() || first > last) return kZeroTime;
  CaptureTime t = kZeroTime;
  for (size_t k = first; k <= last; ++k) {
    if (!s.packets[k].isHole()) t = std::max(t, s.packets[k].pkt->Timestamp);
  }
  return t;
}

std::string TcpReader::GetOrigin() const {
  for (const StoredPacket& sp : stream_->packets) {
    if (!sp.isHole()) return sp.pkt->GetSrc();
  }
  return rt::At(stream_->packets, stream_->size()).pkt->GetSrc();  // faults: no segment stored
}

Offset TcpReader::TrimAndSave() {
  stream_->dropFront(std::min<size_t>(ix_, stream_->size()));
  ix_ = 0;
  return Offset{0, offset_};
}

void TcpReader::Load(Offset o) {
  ix_ = o.packetIx;
  offset_ = o.packetOffset;
  if (ix_ == 0 && offset_ == 0) return;  // the start is valid for every stream
  validate();
}

void TcpReader::Clear() {
  stream_->clearDelivered();
  ix_ = 0;
  offset_ = 0;
}

void TcpReader::validate() const {
  const size_t n = stream_->size();
  if (ix_ == n && offset_ == 0) return;  // the end position
  if (ix_ >= n) throw rt::Fault(gofmt::Sprintf("validateStream ix=%d > len(packets)=%d ; ofs=%d", ix_, n, offset_));
  const StoredPacket& sp = stream_->packets[ix_];
  if (sp.isHole() && offset_ == 0) return;  // before a hole
  if (sp.pkt == nullptr) {
    throw rt::Fault(gofmt::Sprintf("validateStream ix=%d len(packets)=%d packets[ix] == nil ; ofs=%d", ix_, n, offset_));
  }
  if (offset_ > sp.len()) {
    throw rt::Fault(gofmt::Sprintf("validateStream ix=%d len(packets)=%d ; ofs=%d > len(payload)=%d", ix_, n, offset_,
                                   sp.len()));
  }
}

}  // namespace qx::sniffer
