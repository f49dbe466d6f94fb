// A line reached over the network, as the user names it in --port or in a
// port map entry: tcp://HOST:PORT (a device server's raw tunnel),
// rfc2217://HOST:PORT (a device server that takes the line settings over
// Telnet) or modbus-tcp://HOST[:PORT] (Modbus TCP, port 502 by default).
// HOST is a name, an IPv4 address or an IPv6 address in brackets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ComPortBackend.h"

inline constexpr std::uint16_t kModbusTcpPort = 502;

struct TNetworkLine {
  TComLineKind Kind = TComLineKind::RawTcp;
  std::string Host;
  std::uint16_t Port = 0;
};

// True when the text begins with one of the schemes above (whether or not
// the rest is well formed): such a text never names a device.
bool IsNetworkLine(const std::string& text);
// The line the text names; nothing with the reason in *Error when it is
// malformed ("tcp://host: a port number 1..65535 is needed").
std::optional<TNetworkLine> ParseNetworkLine(const std::string& text, std::string* error);
// The scheme of a kind: "tcp", "rfc2217", "modbus-tcp"; "serial" for a device.
const char* ComLineKindName(TComLineKind kind);
