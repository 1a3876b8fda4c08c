#include "rtc/sdp.h"

#include <algorithm>
#include <bitset>
#include <charconv>

#include "common/error.h"
#include "common/text.h"

namespace mirovex::rtc::sdp {
namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t next = s.find(sep, pos);
        if (next == std::string_view::npos) next = s.size();
        if (next > pos) out.push_back(s.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

struct SessionDefaults {
    std::string ufrag, pwd;
    bool trickle = false;
    std::vector<Fingerprint> fingerprints;
    std::optional<Setup> setup;
};

struct Parser {
    size_t line_no = 0;

    [[noreturn]] void fail(std::string_view what) const {
        throw Error::format("Invalid SDP: line {}: {}", line_no, what);
    }

    Fingerprint fingerprint(std::string_view value) const {
        auto parts = split(value, ' ');
        if (parts.size() != 2) fail("malformed fingerprint");
        return {ascii_lower(parts[0]), ascii_upper(parts[1])};
    }

    Setup setup(std::string_view value) const {
        if (value == "actpass") return Setup::ActPass;
        if (value == "active") return Setup::Active;
        if (value == "passive") return Setup::Passive;
        fail("unsupported setup role");
    }

    uint8_t payload_type(std::string_view s) const {
        auto v = number<unsigned>(s);
        if (!v || *v > 127) fail("bad payload type");
        return static_cast<uint8_t>(*v);
    }
};

}  // namespace

const char* to_string(Direction d) {
    switch (d) {
        case Direction::SendRecv: return "sendrecv";
        case Direction::SendOnly: return "sendonly";
        case Direction::RecvOnly: return "recvonly";
        default: return "inactive";
    }
}

const char* to_string(Setup s) {
    switch (s) {
        case Setup::ActPass: return "actpass";
        case Setup::Active: return "active";
        default: return "passive";
    }
}

Direction reverse(Direction d) {
    if (d == Direction::SendOnly) return Direction::RecvOnly;
    if (d == Direction::RecvOnly) return Direction::SendOnly;
    return d;
}

const Codec* Media::codec(uint8_t pt) const {
    for (const auto& c : codecs)
        if (c.payload_type == pt) return &c;
    return nullptr;
}

const Media* Description::find_mid(std::string_view mid) const {
    for (const auto& m : media)
        if (m.mid == mid) return &m;
    return nullptr;
}

bool Description::bundles(std::string_view mid) const {
    return !mid.empty() && std::find(bundle_mids.begin(), bundle_mids.end(), mid) != bundle_mids.end();
}

std::optional<std::string> candidate_attribute(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    if (line.substr(0, 2) == "a=") line.remove_prefix(2);
    if (line.substr(0, 10) != "candidate:" || line.size() == 10) return std::nullopt;
    return std::string(line);
}

Description parse(std::string_view text) {
    Description d;
    SessionDefaults defaults;
    Parser p;
    Media* m = nullptr;
    struct Pending {
        std::vector<std::pair<uint8_t, std::string>> fmtp;
        std::vector<std::pair<std::string, RtcpFeedback>> fb;  // "*" or the payload type
    };
    std::vector<Pending> pending;
    bool seen_version = false;
    size_t attribute_lines = 0;  // in the current section (or at session level)

    for (std::string_view raw : split(text, '\n')) {
        ++p.line_no;
        std::string_view line = raw;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=') p.fail("not a type=value line");
        char type = line[0];
        std::string_view value = line.substr(2);
        if (!seen_version) {
            if (type != 'v' || value != "0") p.fail("the description must begin with v=0");
            seen_version = true;
            continue;
        }
        if (type == 'o') {
            auto parts = split(value, ' ');
            if (parts.size() >= 3) {
                d.session_id = number<uint64_t>(parts[1]).value_or(0);
                d.session_version = number<uint64_t>(parts[2]).value_or(0);
            }
            continue;
        }
        if (type == 'm') {
            auto parts = split(value, ' ');
            if (parts.size() < 4) p.fail("malformed media line");
            Media media;
            media.kind = std::string(parts[0]);
            std::string_view port = parts[1].substr(0, parts[1].find('/'));
            auto port_num = number<uint16_t>(port);
            if (!port_num) p.fail("bad media port");
            media.port = *port_num;
            media.protocol = std::string(parts[2]);
            if (d.media.size() == kMaxMediaSections) p.fail("too many media sections");
            if (parts.size() - 3 > kMaxFormats) p.fail("too many formats");
            for (size_t i = 3; i < parts.size(); ++i) media.formats.emplace_back(parts[i]);
            if (media.is_rtp()) {
                std::bitset<128> seen;
                for (const auto& f : media.formats) {
                    uint8_t pt = p.payload_type(f);
                    if (seen.test(pt)) p.fail("repeated payload type");
                    seen.set(pt);
                    media.codecs.push_back(Codec{pt, "", 0, 0, "", {}});
                }
            } else if (media.protocol == "DTLS/SCTP" && !media.formats.empty()) {
                media.sctp_port = number<uint16_t>(media.formats[0]);
            }
            d.media.push_back(std::move(media));
            pending.emplace_back();
            m = &d.media.back();
            attribute_lines = 0;
            continue;
        }
        if (type != 'a') continue;
        if (++attribute_lines > kMaxAttributeLines) p.fail("too many attribute lines");

        size_t colon = value.find(':');
        std::string_view attr = value.substr(0, colon);
        std::string_view arg = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);

        if (!m) {
            if (attr == "group") {
                auto parts = split(arg, ' ');
                if (!parts.empty() && parts[0] == "BUNDLE")
                    for (size_t i = 1; i < parts.size(); ++i) d.bundle_mids.emplace_back(parts[i]);
            } else if (attr == "ice-ufrag") {
                defaults.ufrag = std::string(arg);
            } else if (attr == "ice-pwd") {
                defaults.pwd = std::string(arg);
            } else if (attr == "ice-options") {
                defaults.trickle = arg.find("trickle") != std::string_view::npos;
            } else if (attr == "fingerprint") {
                defaults.fingerprints.push_back(p.fingerprint(arg));
            } else if (attr == "setup") {
                defaults.setup = p.setup(arg);
            }
            continue;
        }

        if (attr == "mid") {
            m->mid = std::string(arg);
        } else if (attr == "sendrecv") {
            m->direction = Direction::SendRecv;
        } else if (attr == "sendonly") {
            m->direction = Direction::SendOnly;
        } else if (attr == "recvonly") {
            m->direction = Direction::RecvOnly;
        } else if (attr == "inactive") {
            m->direction = Direction::Inactive;
        } else if (attr == "ice-ufrag") {
            m->ice_ufrag = std::string(arg);
        } else if (attr == "ice-pwd") {
            m->ice_pwd = std::string(arg);
        } else if (attr == "ice-options") {
            m->ice_trickle = arg.find("trickle") != std::string_view::npos;
        } else if (attr == "fingerprint") {
            m->fingerprints.push_back(p.fingerprint(arg));
        } else if (attr == "setup") {
            m->setup = p.setup(arg);
        } else if (attr == "candidate") {
            m->candidates.push_back(std::string(value));
        } else if (attr == "end-of-candidates") {
            m->end_of_candidates = true;
        } else if (attr == "bundle-only") {
            m->bundle_only = true;
        } else if (attr == "rtcp-mux") {
            m->rtcp_mux = true;
        } else if (attr == "rtcp-rsize") {
            m->rtcp_rsize = true;
        } else if (attr == "sctp-port") {
            auto port = number<uint16_t>(arg);
            if (!port) p.fail("bad sctp-port");
            m->sctp_port = *port;
        } else if (attr == "sctpmap") {
            auto parts = split(arg, ' ');
            if (!parts.empty() && !m->sctp_port) m->sctp_port = number<uint16_t>(parts[0]);
        } else if (attr == "max-message-size") {
            auto size = number<uint64_t>(arg);
            if (!size) p.fail("bad max-message-size");
            m->max_message_size = *size;
        } else if (attr == "msid") {
            m->msid = std::string(arg);
        } else if (attr == "ssrc") {
            size_t sp = arg.find(' ');
            auto ssrc = number<uint32_t>(arg.substr(0, sp));
            if (!ssrc) p.fail("bad ssrc");
            if (std::find(m->ssrcs.begin(), m->ssrcs.end(), *ssrc) == m->ssrcs.end()) m->ssrcs.push_back(*ssrc);
            if (sp != std::string_view::npos && arg.substr(sp + 1, 6) == "cname:" && m->cname.empty())
                m->cname = std::string(arg.substr(sp + 7));
        } else if (attr == "rtpmap" && m->is_rtp()) {
            size_t sp = arg.find(' ');
            if (sp == std::string_view::npos) p.fail("malformed rtpmap");
            uint8_t pt = p.payload_type(arg.substr(0, sp));
            auto bits = split(arg.substr(sp + 1), '/');
            if (bits.size() < 2) p.fail("malformed rtpmap");
            auto rate = number<uint32_t>(bits[1]);
            if (!rate) p.fail("bad clock rate");
            for (auto& c : m->codecs) {
                if (c.payload_type != pt) continue;
                c.encoding = std::string(bits[0]);
                c.clock_rate = *rate;
                if (bits.size() > 2) c.channels = number<uint16_t>(bits[2]).value_or(0);
            }
        } else if (attr == "fmtp" && m->is_rtp()) {
            size_t sp = arg.find(' ');
            if (sp == std::string_view::npos) continue;
            pending.back().fmtp.emplace_back(p.payload_type(arg.substr(0, sp)), std::string(arg.substr(sp + 1)));
        } else if (attr == "rtcp-fb" && m->is_rtp()) {
            auto parts = split(arg, ' ');
            if (parts.size() < 2) p.fail("malformed rtcp-fb");
            if (pending.back().fb.size() == kMaxFeedbackLines) p.fail("too many rtcp-fb lines");
            RtcpFeedback fb{std::string(parts[1]), parts.size() > 2 ? std::string(parts[2]) : std::string()};
            pending.back().fb.emplace_back(std::string(parts[0]), std::move(fb));
        }
    }
    if (!seen_version) throw Error("Invalid SDP: empty description");

    for (size_t i = 0; i < d.media.size(); ++i) {
        Media& media = d.media[i];
        for (auto& [pt, fmtp] : pending[i].fmtp)
            for (auto& c : media.codecs)
                if (c.payload_type == pt) c.fmtp = fmtp;
        for (auto& [which, fb] : pending[i].fb)
            for (auto& c : media.codecs)
                if (which == "*" || which == std::to_string(c.payload_type)) c.feedback.push_back(fb);
        // Formats without an rtpmap line are static payload types this
        // transport does not use.
        std::erase_if(media.codecs, [](const Codec& c) { return c.encoding.empty(); });
        if (media.ice_ufrag.empty()) media.ice_ufrag = defaults.ufrag;
        if (media.ice_pwd.empty()) media.ice_pwd = defaults.pwd;
        if (!media.ice_trickle) media.ice_trickle = defaults.trickle;
        if (media.fingerprints.empty()) media.fingerprints = defaults.fingerprints;
        if (!media.setup) media.setup = defaults.setup;
    }
    return d;
}

std::string write(const Description& d) {
    std::string out;
    auto line = [&out](std::string_view s) {
        out += s;
        out += "\r\n";
    };
    line("v=0");
    line("o=- " + std::to_string(d.session_id) + " " + std::to_string(d.session_version) + " IN IP4 127.0.0.1");
    line("s=-");
    line("t=0 0");
    if (!d.bundle_mids.empty()) {
        std::string g = "a=group:BUNDLE";
        for (const auto& mid : d.bundle_mids) g += " " + mid;
        line(g);
    }
    line("a=msid-semantic: WMS *");
    for (const Media& m : d.media) {
        std::string ml = "m=" + m.kind + " " + std::to_string(m.port) + " " + m.protocol;
        for (const auto& f : m.formats) ml += " " + f;
        line(ml);
        line("c=IN IP4 0.0.0.0");
        if (m.port == 0) {
            if (!m.mid.empty()) line("a=mid:" + m.mid);
            continue;
        }
        if (m.is_rtp()) line("a=rtcp:9 IN IP4 0.0.0.0");
        line("a=ice-ufrag:" + m.ice_ufrag);
        line("a=ice-pwd:" + m.ice_pwd);
        if (m.ice_trickle) line("a=ice-options:trickle");
        for (const auto& fp : m.fingerprints) line("a=fingerprint:" + fp.algorithm + " " + fp.value);
        if (m.setup) line(std::string("a=setup:") + to_string(*m.setup));
        line("a=mid:" + m.mid);
        if (m.is_rtp()) {
            line(std::string("a=") + to_string(m.direction));
            if (!m.msid.empty()) line("a=msid:" + m.msid);
            if (m.rtcp_mux) line("a=rtcp-mux");
            if (m.rtcp_rsize) line("a=rtcp-rsize");
            for (const Codec& c : m.codecs) {
                std::string rtpmap = "a=rtpmap:" + std::to_string(c.payload_type) + " " + c.encoding + "/" +
                                     std::to_string(c.clock_rate);
                if (c.channels > 1) rtpmap += "/" + std::to_string(c.channels);
                line(rtpmap);
                for (const auto& fb : c.feedback)
                    line("a=rtcp-fb:" + std::to_string(c.payload_type) + " " + fb.type +
                         (fb.parameter.empty() ? "" : " " + fb.parameter));
                if (!c.fmtp.empty()) line("a=fmtp:" + std::to_string(c.payload_type) + " " + c.fmtp);
            }
            for (uint32_t ssrc : m.ssrcs) {
                if (!m.cname.empty()) line("a=ssrc:" + std::to_string(ssrc) + " cname:" + m.cname);
                if (!m.msid.empty()) line("a=ssrc:" + std::to_string(ssrc) + " msid:" + m.msid);
            }
        }
        if (m.sctp_port) line("a=sctp-port:" + std::to_string(*m.sctp_port));
        if (m.max_message_size) line("a=max-message-size:" + std::to_string(*m.max_message_size));
        for (const auto& c : m.candidates) line("a=" + c);
        if (m.end_of_candidates) line("a=end-of-candidates");
    }
    return out;
}

}  // namespace mirovex::rtc::sdp
