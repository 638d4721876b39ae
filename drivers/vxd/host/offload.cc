#include "drivers/vxd/host/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nfx::vxd {
namespace {

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void PutBe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void PutBe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

#if defined(__x86_64__)
// SumWords' rounds with AVX2, 64 bytes a round, on processors that have it: the bytes before the
// returned offset are summed into `native` (and copied); the rest is left to the caller.
template <bool kCopy>
__attribute__((target("avx2"))) std::size_t SumBlocksAvx2(std::uint8_t* to,
                                                          const std::uint8_t* from,
                                                          std::size_t length,
                                                          std::uint64_t& native) {
    // A lane gains less than 2^17 a round: 512 rounds (32 KiB) stay far below 2^32.
    constexpr std::size_t kBlock = 512 * 64;
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    while (i + 64 <= length) {
        const std::size_t end = i + std::min(kBlock, (length - i) / 64 * 64);
        __m256i a = zero;
        __m256i b = zero;
        for (; i < end; i += 64) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i + 32));
            if constexpr (kCopy) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), x);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i + 32), y);
            }
            a = _mm256_add_epi32(a, _mm256_add_epi32(_mm256_unpacklo_epi16(x, zero),
                                                     _mm256_unpackhi_epi16(x, zero)));
            b = _mm256_add_epi32(b, _mm256_add_epi32(_mm256_unpacklo_epi16(y, zero),
                                                     _mm256_unpackhi_epi16(y, zero)));
        }
        std::uint32_t lanes[16];
        std::memcpy(lanes, &a, 32);
        std::memcpy(lanes + 8, &b, 32);
        for (const std::uint32_t lane : lanes) native += lane;
    }
    return i;
}
const bool kHasAvx2 = [] {
    __builtin_cpu_init();  // this runs among the static constructors
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Ones-complement sum of 16-bit big-endian words (an odd last byte padded with zero), folded to
// 16 bits; with kCopy the bytes are also copied to `to` in the same pass. The words are added in
// the machine's order and the result turned to big-endian once at the end: a ones-complement sum
// does not depend on the byte order. With SSE2 (every x86-64) 32 bytes go per round, their 16-bit
// words widened into 32-bit lanes, after 64-byte rounds with AVX2 where the processor has it;
// elsewhere eight bytes at a time, four sums side by side.
template <bool kCopy>
std::uint64_t SumWords(std::uint8_t* to, const std::uint8_t* from, std::size_t length) {
    const auto add = [](std::uint64_t v) { return (v & 0xFFFFFFFF) + (v >> 32); };
    std::uint64_t native = 0;
    std::size_t i = 0;
#if defined(__x86_64__)
    if (kHasAvx2) i = SumBlocksAvx2<kCopy>(to, from, length, native);
#endif
#if defined(__SSE2__)
    // A lane gains less than 2^17 a round: 1,024 rounds (32 KiB) stay far below 2^32.
    constexpr std::size_t kBlock = 1024 * 32;
    const __m128i zero = _mm_setzero_si128();
    while (i + 32 <= length) {
        const std::size_t end = i + std::min(kBlock, (length - i) / 32 * 32);
        __m128i a = zero;
        __m128i b = zero;
        for (; i < end; i += 32) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
            if constexpr (kCopy) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), x);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16), y);
            }
            a = _mm_add_epi32(
                a, _mm_add_epi32(_mm_unpacklo_epi16(x, zero), _mm_unpackhi_epi16(x, zero)));
            b = _mm_add_epi32(
                b, _mm_add_epi32(_mm_unpacklo_epi16(y, zero), _mm_unpackhi_epi16(y, zero)));
        }
        std::uint32_t lanes[8];
        std::memcpy(lanes, &a, 16);
        std::memcpy(lanes + 4, &b, 16);
        for (const std::uint32_t lane : lanes) native += lane;
    }
#else
    std::uint64_t sums[4] = {};
    for (; i + 32 <= length; i += 32) {
        std::uint64_t v[4];
        std::memcpy(v, from + i, sizeof v);
        if constexpr (kCopy) std::memcpy(to + i, v, sizeof v);
        for (int k = 0; k < 4; ++k) sums[k] += add(v[k]);
    }
    native = add(sums[0]) + add(sums[1]) + add(sums[2]) + add(sums[3]);
#endif
    for (; i + 8 <= length; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, from + i, sizeof v);
        if constexpr (kCopy) std::memcpy(to + i, &v, sizeof v);
        native += add(v);
    }
    std::uint64_t v = 0;
    std::memcpy(&v, from + i, length - i);  // the last bytes, zero after them
    if constexpr (kCopy) std::memcpy(to + i, &v, length - i);
    native += add(v);
    while (native >> 16) native = (native & 0xFFFF) + (native >> 16);
    if constexpr (std::endian::native == std::endian::little) {
        native = (native >> 8 | native << 8) & 0xFFFF;
    }
    return native;
}
// The sum of `length` bytes added to `sum`, unfolded.
std::uint64_t Sum(const std::uint8_t* data, std::size_t length, std::uint64_t sum = 0) {
    return sum + SumWords<false>(nullptr, data, length);
}
// Copies `length` bytes and returns their sum as Sum(to, length) would: one pass over the bytes
// for the copy and the checksum of a cut frame's payload.
std::uint64_t CopyAndSum(std::uint8_t* to, const std::uint8_t* from, std::size_t length) {
    return SumWords<true>(to, from, length);
}

std::uint16_t Fold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}
// The checksum to store: complemented, 0 sent as 0xFFFF.
std::uint16_t Final(std::uint64_t sum) {
    const auto value = static_cast<std::uint16_t>(~Fold(sum));
    return value == 0 ? 0xFFFF : value;
}

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

}  // namespace

bool FinishChecksum(std::span<std::uint8_t> frame, const FrameOffload& offload) {
    if ((offload.flags & FrameOffload::kNeedsChecksum) == 0) return true;
    const std::size_t start = offload.csum_start;
    const std::size_t field = start + offload.csum_offset;
    if (start > frame.size() || field + 2 > frame.size()) return false;
    // The field holds the pseudo-header's sum; the device sums from start to the end over it.
    PutBe16(frame.data() + field, Final(Sum(frame.data() + start, frame.size() - start)));
    return true;
}

bool CutTrain(std::span<const std::uint8_t> frame, const FrameOffload& offload,
              std::vector<Frame>& out) {
    TrainCutter train;
    out.clear();
    if (!train.Parse(frame, offload)) return false;
    out.resize(train.count());
    for (std::size_t i = 0; i < train.count(); ++i) train.Cut(i, out[i]);
    return true;
}

bool TrainCutter::Parse(std::span<const std::uint8_t> frame, const FrameOffload& offload) {
    segments_ = 0;
    const std::uint8_t type = offload.gso_type & static_cast<std::uint8_t>(~FrameOffload::kGsoEcn);
    const std::size_t size = frame.size();
    const std::uint8_t* f = frame.data();
    std::size_t l3 = 14;
    if (size < l3) return false;
    std::uint16_t ethertype = Be16(f + 12);
    if (ethertype == 0x8100) {
        l3 = 18;
        if (size < l3) return false;
        ethertype = Be16(f + 16);
    }
    std::size_t l4 = 0;
    std::uint8_t protocol = 0;
    const bool v4 = ethertype == 0x0800;
    if (v4) {
        if (size < l3 + 20 || (f[l3] >> 4) != 4) return false;
        l4 = l3 + std::size_t{f[l3]} % 16 * 4;
        protocol = f[l3 + 9];
        if (l4 < l3 + 20 || (Be16(f + l3 + 6) & 0x3FFF) != 0) return false;  // no fragments
    } else if (ethertype == 0x86DD) {
        if (size < l3 + 40 || (f[l3] >> 4) != 6) return false;
        l4 = l3 + 40;
        protocol = f[l3 + 6];  // extension headers are not cut
    } else {
        return false;
    }
    const bool tcp = protocol == kTcp;
    if ((type == FrameOffload::kGsoTcp4 && !(v4 && tcp)) ||
        (type == FrameOffload::kGsoTcp6 && !(!v4 && tcp)) ||
        (type == FrameOffload::kGsoUdpL4 && protocol != kUdp) ||
        (type != FrameOffload::kGsoTcp4 && type != FrameOffload::kGsoTcp6 &&
         type != FrameOffload::kGsoUdpL4)) {
        return false;
    }
    if (size < l4 + (tcp ? 20 : 8)) return false;
    const std::size_t headers = l4 + (tcp ? std::size_t{f[l4 + 12]} / 16 * 4 : 8);
    const std::size_t step = offload.gso_size;
    if ((tcp && headers < l4 + 20) || headers > size || step == 0) return false;
    const std::size_t payload = size - headers;
    frame_ = frame;
    l3_ = l3;
    l4_ = l4;
    headers_ = headers;
    step_ = step;
    payload_ = payload;
    segments_ = payload == 0 ? 1 : (payload + step - 1) / step;
    v4_ = v4;
    tcp_ = tcp;
    protocol_ = protocol;
    // The pseudo-header's addresses, unchanged across the train.
    addresses_ = v4 ? Sum(f + l3 + 12, 8) : Sum(f + l3 + 8, 32);
    id_ = v4 ? Be16(f + l3 + 4) : 0;
    seq_ = tcp ? Be32(f + l4 + 4) : 0;
    // The headers' sums over the fields that are the same in every segment, taken once: each
    // segment adds its own length, identifier, sequence number and flags. (Summing each written
    // header instead reads back bytes just stored one by one, which stalls the processor.)
    std::uint8_t fixed[60];
    ip_fixed_ = 0;
    if (v4) {
        std::memcpy(fixed, f + l3, l4 - l3);
        PutBe16(fixed + 2, 0);   // total length
        PutBe16(fixed + 4, 0);   // identifier
        PutBe16(fixed + 10, 0);  // checksum
        ip_fixed_ = Sum(fixed, l4 - l3);
    }
    std::memcpy(fixed, f + l4, headers - l4);
    if (tcp) {
        PutBe32(fixed + 4, 0);   // sequence number
        fixed[13] = 0;           // flags (the data offset before them stays)
        PutBe16(fixed + 16, 0);  // checksum
    } else {
        PutBe16(fixed + 4, 0);  // length
        PutBe16(fixed + 6, 0);  // checksum
    }
    transport_fixed_ = Sum(fixed, headers - l4);
    return true;
}

void TrainCutter::Cut(std::size_t i, Frame& s) const {
    const std::uint8_t* f = frame_.data();
    const std::size_t at = i * step_;
    const std::size_t chunk = std::min(step_, payload_ - std::min(at, payload_));
    s.resize(headers_ + chunk);
    std::memcpy(s.data(), f, headers_);
    // The payload starts at an even offset of the transport header (a TCP header is whole
    // 32-bit words, a UDP header 8 bytes), so its sum adds to the headers' as it stands.
    const std::uint64_t payload_sum = CopyAndSum(s.data() + headers_, f + headers_ + at, chunk);
    std::uint8_t* ip = s.data() + l3_;
    const std::size_t transport = s.size() - l4_;
    if (v4_) {
        const auto total = static_cast<std::uint16_t>(s.size() - l3_);
        const auto ident = static_cast<std::uint16_t>(id_ + i);
        PutBe16(ip + 2, total);
        PutBe16(ip + 4, ident);
        PutBe16(ip + 10, static_cast<std::uint16_t>(~Fold(ip_fixed_ + total + ident)));
    } else {
        PutBe16(ip + 4, static_cast<std::uint32_t>(transport));
    }
    std::uint8_t* th = s.data() + l4_;
    std::size_t field = 0;
    std::uint64_t sum = transport_fixed_ + payload_sum + addresses_ + protocol_ + transport;
    if (tcp_) {
        const auto segment_seq = static_cast<std::uint32_t>(seq_ + at);
        std::uint8_t flags = f[l4_ + 13];
        if (i + 1 < segments_) flags &= static_cast<std::uint8_t>(~0x09u);  // FIN, PSH: last
        if (i > 0) flags &= static_cast<std::uint8_t>(~0x80u);              // CWR: first only
        PutBe32(th + 4, segment_seq);
        th[13] = flags;
        sum += (segment_seq >> 16) + (segment_seq & 0xFFFF) + flags;
        field = 16;
    } else {
        PutBe16(th + 4, static_cast<std::uint32_t>(transport));
        sum += transport;
        field = 6;
    }
    PutBe16(th + field, Final(sum));
}

OffloadRelay::OffloadRelay(Host& host, std::uint32_t adapter, FramePort& stack, FramePort& wire)
    : host_(host), adapter_(adapter), stack_(stack), wire_(wire) {
    // The relays of other adapters installed before this one keep their frames.
    host_.on_frame = [this, others = std::move(host_.on_frame)](
                         Side side, std::uint32_t number, std::span<const std::uint8_t> frame) {
        if (number == adapter_) {
            Pass(side, frame);
        } else if (others) {
            others(side, number, frame);
        }
    };
}

void OffloadRelay::Attach(Dispatcher& dispatcher) {
    dispatcher.AddSource(stack_.fd(), [this] {
        (void)stack_.ReadBurst(
            kBurst, [this](std::span<const std::uint8_t> frame, const FrameOffload& offload,
                           ReceivedAt received_at) { FromStack(frame, offload, received_at); });
    });
    dispatcher.AddSource(wire_.fd(), [this] {
        (void)wire_.ReadBurst(
            kBurst, [this](std::span<const std::uint8_t> frame, const FrameOffload& offload,
                           ReceivedAt received_at) { FromWire(frame, offload, received_at); });
    });
    dispatcher.AddFlush([this] {
        stack_.Flush();
        wire_.Flush();
    });
}

void ReadyFrame::Prepare() {
    if (offload.gso_type == FrameOffload::kGsoNone) {
        if ((offload.flags & FrameOffload::kNeedsChecksum) == 0) {
            state = State::kPlain;
            return;
        }
        finished.assign(bytes.begin(), bytes.end());
        state = FinishChecksum(finished, offload) ? State::kFinished : State::kUnfinished;
        return;
    }
    state = train.Parse(bytes, offload) ? State::kTrain : State::kUnfinished;
}

void OffloadRelay::FromStack(std::span<const std::uint8_t> frame, const FrameOffload& offload,
                             ReceivedAt received_at) {
    scratch_.bytes = frame;
    scratch_.offload = offload;
    scratch_.Prepare();
    Relay(Side::kStack, scratch_, received_at);
}

void OffloadRelay::FromWire(std::span<const std::uint8_t> frame, const FrameOffload& offload,
                            ReceivedAt received_at) {
    scratch_.bytes = frame;
    scratch_.offload = offload;
    scratch_.Prepare();
    Relay(Side::kWire, scratch_, received_at);
}

void OffloadRelay::Relay(Side from, ReadyFrame& frame, ReceivedAt received_at) {
    // The engine takes the frame's bytes.
    const auto engine = [&](Frame& wire_frame) {
        if (from == Side::kStack) {
            host_.FromStackTaking(adapter_, wire_frame, received_at);
        } else {
            host_.FromWireTaking(adapter_, wire_frame, received_at);
        }
    };
    switch (frame.state) {
        case ReadyFrame::State::kPlain:
            if (from == Side::kStack) {
                host_.FromStack(adapter_, frame.bytes, received_at);
            } else {
                host_.FromWire(adapter_, frame.bytes, received_at);
            }
            return;
        case ReadyFrame::State::kFinished:
            engine(frame.finished);
            return;
        case ReadyFrame::State::kUnfinished:
            ++unfinished_;
            return;
        case ReadyFrame::State::kTrain:
            break;
    }
    cut_ = &frame;
    in_train_ = true;
    train_to_ = from == Side::kStack ? Side::kWire : Side::kStack;
    passed_ = 0;
    diverged_ = false;
    // Each wire frame is cut just before the engine takes it, into room the engine has just given
    // back: the bytes are still in the processor's cache when the engine copies and we compare
    // them.
    const std::size_t h = frame.train.headers();
    heads_.resize(frame.train.count() * h);
    for (std::size_t i = 0; i < frame.train.count(); ++i) {
        frame.train.Cut(i, wire_frame_);
        std::memcpy(heads_.data() + i * h, wire_frame_.data(), h);
        engine(wire_frame_);
    }
    in_train_ = false;
    FramePort& to = train_to_ == Side::kWire ? wire_ : stack_;
    if (!diverged_) {
        if (passed_ == frame.train.count() &&
            to.WriteOffloadedFrom(from == Side::kStack ? stack_ : wire_, frame.bytes,
                                  frame.offload)) {
            ++trains_whole_;
        } else {
            WriteCutFrames(to, passed_);
        }
    }
    cut_ = nullptr;
}

std::span<const std::uint8_t> OffloadRelay::Head(std::size_t i) const {
    return std::span(heads_).subspan(i * cut_->train.headers(), cut_->train.headers());
}

std::span<const std::uint8_t> OffloadRelay::Payload(std::size_t i) const {
    const std::size_t at = cut_->train.headers() + i * cut_->offload.gso_size;
    return cut_->bytes.subspan(
        at, std::min<std::size_t>(cut_->offload.gso_size, cut_->bytes.size() - at));
}

bool OffloadRelay::IsCutFrame(std::span<const std::uint8_t> frame, std::size_t i) const {
    const auto head = Head(i);
    const auto payload = Payload(i);
    return frame.size() == head.size() + payload.size() &&
           std::ranges::equal(frame.first(head.size()), head) &&
           std::ranges::equal(frame.subspan(head.size()), payload);
}

std::span<const std::uint8_t> OffloadRelay::CutFrame(std::size_t i) {
    const auto head = Head(i);
    const auto payload = Payload(i);
    joined_.assign(head.begin(), head.end());
    joined_.insert(joined_.end(), payload.begin(), payload.end());
    return joined_;
}

void OffloadRelay::WriteCutFrames(FramePort& to, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) (void)to.Write(CutFrame(i));
}

// Sends on the frames of the train that came out unchanged so far; from here the train's frames
// go on one by one.
void OffloadRelay::Diverge() {
    diverged_ = true;
    WriteCutFrames(train_to_ == Side::kWire ? wire_ : stack_, passed_);
}

void OffloadRelay::Pass(Side to, std::span<const std::uint8_t> frame) {
    if (in_train_ && to == train_to_ && !diverged_) {
        if (passed_ < cut_->train.count() && IsCutFrame(frame, passed_)) {
            ++passed_;
            return;
        }
        Diverge();
    }
    (void)(to == Side::kStack ? stack_ : wire_).Write(frame);
}

}  // namespace nfx::vxd
