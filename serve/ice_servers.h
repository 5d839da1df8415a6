// How viewers on other networks reach the server: the STUN and TURN servers both ends of a
// viewer's connection use, TURN credentials that expire (made per viewer from a shared secret
// that never leaves the server), the address the server is known by outside a 1:1 NAT, and the
// UDP ports its media may use. Parsed from the command line, judged without sockets.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora2::serve {

// A bad flag or file; one line, fit to show a user.
struct IceConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct IceServer {
  enum class Kind { stun, turn, turns };
  Kind kind = Kind::stun;
  std::string host;  // a name, an IPv4 address, or an IPv6 address in brackets
  unsigned port = 3478;
  std::string transport;  // "udp", "tcp", or empty for the scheme's own
  std::string url;        // as given: what browsers are told
};

// `stun:HOST[:PORT]`, `turn:HOST[:PORT][?transport=udp|tcp]` or
// `turns:HOST[:PORT][?transport=tcp]`.
IceServer parseIceServer(const std::string& url);

struct PortRange {
  unsigned min = 0, max = 0;
  unsigned count() const { return max - min + 1; }
};
// "MIN-MAX", 1024 <= MIN <= MAX <= 65535.
PortRange parsePortRange(const std::string& text);

// A numeric IPv4 or IPv6 address (no name: candidates carry addresses).
std::string parsePublicAddress(const std::string& text);

// The first line of a secret file, trailing blanks dropped; at least 16 characters. `what` names
// the file in errors ("the token file", "the TURN secret file").
std::string readSecretFile(const std::string& path, const std::string& what);

struct TurnCredential {
  std::string username;    // "EXPIRY:NAME", EXPIRY in seconds since 1970
  std::string credential;  // base64 of HMAC-SHA1(secret, username)
};
// Time-limited credentials a TURN server sharing `secret` accepts until `expires`.
TurnCredential turnCredential(std::string_view secret, std::string_view name,
                              std::chrono::system_clock::time_point expires);

struct IceConfig {
  std::vector<IceServer> servers;
  std::string turnSecret;  // needed by every turn(s): server
  std::chrono::seconds turnLifetime{86400};
  std::string publicAddress;  // empty: the host candidates as gathered
  std::optional<PortRange> udpPorts;

  // Throws IceConfigError for a TURN server without a secret.
  void check() const;

  struct Entry {
    const IceServer* server;
    std::optional<TurnCredential> credential;
  };
  // Each server with credentials for one viewer of session `name`, valid for turnLifetime.
  std::vector<Entry> entries(std::string_view name,
                             std::chrono::system_clock::time_point now) const;
  // As RTCPeerConnection's `iceServers` takes them.
  static nlohmann::json browserServers(const std::vector<Entry>& entries);
  // As `Link` header values (rel="ice-server").
  static std::vector<std::string> linkHeaders(const std::vector<Entry>& entries);
  // As the server's own ICE agent takes them: the first STUN server ("stun://host:port") and
  // every TURN server ("turn://user:password@host:port?transport=tcp", both URL-encoded).
  static std::string agentStunServer(const std::vector<Entry>& entries);
  static std::vector<std::string> agentTurnServers(const std::vector<Entry>& entries);
};

// The answer with its host candidates naming `address` instead of the server's own addresses of
// the same family (a server behind a 1:1 NAT: viewers reach it at its public address).
std::string announceAddress(const std::string& sdp, const std::string& address);

}  // namespace lumora2::serve
