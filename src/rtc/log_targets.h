// Log targets of the transport's layers and of the libraries under them.
#pragma once

namespace mirovex::rtc::log_target {

inline constexpr const char* kPeerConnection = "mirovex_rtc::peer_connection";
inline constexpr const char* kIce = "mirovex_rtc::ice";
inline constexpr const char* kDtls = "mirovex_rtc::dtls";
inline constexpr const char* kSrtp = "mirovex_rtc::srtp";
inline constexpr const char* kSctp = "mirovex_rtc::sctp";
inline constexpr const char* kLibnice = "libnice";
inline constexpr const char* kUsrsctp = "usrsctp";

}  // namespace mirovex::rtc::log_target
