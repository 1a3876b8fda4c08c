#include "rtc/h264.h"

#include <algorithm>

namespace mirovex::rtc {
namespace {

constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void append_start_code(Bytes& out) { out.insert(out.end(), kStartCode, kStartCode + 4); }

// Whether `more` bytes still fit into the access unit gathered in `out`.
bool fits(const Bytes& out, size_t more) { return more <= kMaxAccessUnitBytes - std::min(out.size(), kMaxAccessUnitBytes); }

H264AccessUnitTooLarge too_large() { return H264AccessUnitTooLarge("H.264 access unit over 4 MiB"); }

}  // namespace

std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> s) {
    std::vector<std::span<const uint8_t>> nals;
    auto find_start = [&s](size_t from) -> size_t {
        for (size_t i = from; i + 3 <= s.size(); ++i)
            if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
        return s.size();
    };
    size_t start = find_start(0);
    while (start < s.size()) {
        size_t begin = start + 3;
        size_t next = find_start(begin);
        size_t end = next;
        while (end > begin && s[end - 1] == 0) --end;  // zero byte of a 4-byte start code, trailing zeros
        if (end > begin) nals.push_back(s.subspan(begin, end - begin));
        start = next;
    }
    return nals;
}

std::vector<Bytes> packetize_h264(std::span<const uint8_t> access_unit, size_t max_payload) {
    if (max_payload < 8) throw Error("H.264 payload size too small");
    std::vector<Bytes> out;
    std::vector<std::span<const uint8_t>> group;
    size_t group_size = 1;  // STAP-A header byte

    auto flush = [&] {
        if (group.size() == 1 && group[0].size() > 2) {
            out.emplace_back(group[0].begin(), group[0].end());
        } else if (!group.empty()) {
            // Units of one or two bytes travel in a STAP-A: a bare payload that
            // short is rejected by receivers.
            Bytes stap;
            stap.reserve(group_size);
            uint8_t f = 0, nri = 0;
            for (auto nal : group) {
                f |= nal[0] & 0x80;
                nri = std::max<uint8_t>(nri, nal[0] & 0x60);
            }
            stap.push_back(static_cast<uint8_t>(f | nri | kStapA));
            for (auto nal : group) {
                stap.push_back(static_cast<uint8_t>(nal.size() >> 8));
                stap.push_back(static_cast<uint8_t>(nal.size()));
                stap.insert(stap.end(), nal.begin(), nal.end());
            }
            out.push_back(std::move(stap));
        }
        group.clear();
        group_size = 1;
    };

    for (auto nal : split_annex_b(access_unit)) {
        if (nal.size() > max_payload) {
            flush();
            const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xe0) | kFuA);
            const uint8_t type = nal[0] & 0x1f;
            const size_t chunk = max_payload - 2;
            for (size_t pos = 1; pos < nal.size(); pos += chunk) {
                size_t n = std::min(chunk, nal.size() - pos);
                Bytes frag;
                frag.reserve(n + 2);
                frag.push_back(indicator);
                uint8_t header = type;
                if (pos == 1) header |= 0x80;
                if (pos + n == nal.size()) header |= 0x40;
                frag.push_back(header);
                frag.insert(frag.end(), nal.begin() + static_cast<std::ptrdiff_t>(pos),
                            nal.begin() + static_cast<std::ptrdiff_t>(pos + n));
                out.push_back(std::move(frag));
            }
            continue;
        }
        if (!group.empty() && group_size + 2 + nal.size() > max_payload) flush();
        group.push_back(nal);
        group_size += 2 + nal.size();
    }
    flush();
    return out;
}

bool starts_idr_slice(std::span<const uint8_t> p) {
    constexpr uint8_t kIdr = 5;
    if (p.size() < 2) return false;
    const uint8_t type = p[0] & 0x1f;
    if (type == kIdr) return true;
    if (type == kFuA) return (p[1] & 0x80) && (p[1] & 0x1f) == kIdr;
    if (type != kStapA) return false;
    for (size_t pos = 1; pos + 2 < p.size();) {
        const size_t n = static_cast<size_t>(p[pos] << 8 | p[pos + 1]);
        if (n == 0 || n > p.size() - pos - 2) return false;
        if ((p[pos + 2] & 0x1f) == kIdr) return true;
        pos += 2 + n;
    }
    return false;
}

size_t H264Depacketizer::depacketize(std::span<const uint8_t> p, Bytes& out) {
    if (p.size() <= 2) throw H264DepacketizeError("H.264 RTP payload too short");
    const uint8_t type = p[0] & 0x1f;
    if (type >= 1 && type <= 23) {
        if (!fits(out, p.size() + 4)) throw too_large();
        append_start_code(out);
        out.insert(out.end(), p.begin(), p.end());
        return p.size() + 4;
    }
    if (type == kStapA) {
        // Check every length first so that a bad payload appends nothing.
        size_t total = 0;
        for (size_t pos = 1; pos < p.size();) {
            if (p.size() - pos < 2) throw H264DepacketizeError("STAP-A length field cut short");
            size_t n = static_cast<size_t>(p[pos] << 8 | p[pos + 1]);
            pos += 2;
            if (n == 0 || n > p.size() - pos) throw H264DepacketizeError("STAP-A NAL unit overruns the payload");
            pos += n;
            total += 4 + n;
        }
        if (!fits(out, total)) throw too_large();
        for (size_t pos = 1; pos < p.size();) {
            size_t n = static_cast<size_t>(p[pos] << 8 | p[pos + 1]);
            append_start_code(out);
            out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                       p.begin() + static_cast<std::ptrdiff_t>(pos + 2 + n));
            pos += 2 + n;
        }
        return total;
    }
    if (type == kFuA) {
        const bool start = p[1] & 0x80;
        const bool end = p[1] & 0x40;
        if (start) {
            fragment_.clear();
            fragment_.push_back(static_cast<uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f)));
            in_fragment_ = true;
        } else if (!in_fragment_) {
            throw H264DepacketizeError("FU-A fragment without its start");
        }
        // The fragment counts towards the unit it will end up in.
        if (!fits(out, 4 + fragment_.size() + (p.size() - 2))) {
            reset();
            throw too_large();
        }
        fragment_.insert(fragment_.end(), p.begin() + 2, p.end());
        if (!end) return 0;
        append_start_code(out);
        out.insert(out.end(), fragment_.begin(), fragment_.end());
        size_t n = fragment_.size() + 4;
        reset();
        return n;
    }
    throw H264DepacketizeError("Unsupported H.264 NAL unit type " + std::to_string(type));
}

void H264Depacketizer::reset() {
    fragment_.clear();
    in_fragment_ = false;
}

}  // namespace mirovex::rtc
