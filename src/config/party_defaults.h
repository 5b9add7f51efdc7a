// The party's built-in values. Whoever distributes the program for the
// party replaces these (or ships a `party-defaults.json` next to the
// program, which takes precedence for the owners and peers).
#pragma once

namespace morvelin::party {

// An owner key whose secret nobody holds: the x coordinate is the SHA-256 of
// the text "morvelin-party-owner" taken as a number and stepped up to the first value that is the
// x coordinate of a curve point,
// so no discrete logarithm is known for it.
inline constexpr const char* kOwnerKey = "ffab18e8463ef94618d25b742076ae926805dab967f8901dc8c114b7f6130f9a";

inline constexpr const char* kPeers[] = {
    "wss://host1.morvelin-party.example",
    "wss://host2.morvelin-party.example",
    "wss://host3.morvelin-party.example",
};

inline constexpr const char* kWebsite = "https://morvelin-party.example";
inline constexpr const char* kQuickTunnelDomain = "trycloudflare.com";

}  // namespace morvelin::party
