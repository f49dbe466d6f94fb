/*
 * Recognises and parses the network line texts. The kSchemes table maps each prefix to its line
 * kind, and IsNetworkLine and ParseNetworkLine both scan it in order. ParseNetworkLine strips the
 * prefix and one trailing slash, then splits host from port (a bracketed IPv6 address, or else the
 * last colon), checks both, and defaults the port to 502 only for Modbus TCP.
 */
#include "NetworkLine.h"

#include "QvmText.h"

namespace {

struct TScheme {
  const char* Prefix;
  TComLineKind Kind;
};
constexpr TScheme kSchemes[] = {
    {"tcp://", TComLineKind::RawTcp},
    {"rfc2217://", TComLineKind::Rfc2217},
    {"modbus-tcp://", TComLineKind::ModbusTcp},
};

}  // namespace

bool IsNetworkLine(const std::string& text) {
  for (const TScheme& s : kSchemes)
    if (text.rfind(s.Prefix, 0) == 0) return true;
  return false;
}

const char* ComLineKindName(TComLineKind kind) {
  switch (kind) {
    case TComLineKind::RawTcp: return "tcp";
    case TComLineKind::Rfc2217: return "rfc2217";
    case TComLineKind::ModbusTcp: return "modbus-tcp";
    case TComLineKind::Serial: break;
  }
  return "serial";
}

std::optional<TNetworkLine> ParseNetworkLine(const std::string& text, std::string* error) {
  TNetworkLine line;
  std::string rest;
  for (const TScheme& s : kSchemes) {
    if (text.rfind(s.Prefix, 0) == 0) {
      line.Kind = s.Kind;
      rest = text.substr(std::string(s.Prefix).size());
      break;
    }
  }
  auto fail = [&](const std::string& why) {
    *error = text + ": " + why;
    return std::nullopt;
  };
  if (rest.empty()) return fail("a host is needed (" + std::string(ComLineKindName(line.Kind)) + "://HOST:PORT)");
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string portText;
  if (rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) return fail("an IPv6 address needs its closing ]");
    line.Host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("expected :PORT after the address");
      portText = after.substr(1);
      if (portText.empty()) return fail("a port number 1..65535 is needed");
    }
  } else {
    // The last colon splits host from port: "host:8080" gives Host "host" and port "8080". Without
    // a colon, substr(0, npos) keeps the whole text as the host.
    const std::size_t colon = rest.rfind(':');
    line.Host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      portText = rest.substr(colon + 1);
      if (portText.empty()) return fail("a port number 1..65535 is needed");
    }
  }
  if (line.Host.empty()) return fail("a host is needed");
  if (line.Host.find_first_of("/@ \t") != std::string::npos) return fail("'" + line.Host + "' is no host name");
  // Only Modbus TCP may leave out the port; every other kind must name one.
  if (portText.empty()) {
    if (line.Kind != TComLineKind::ModbusTcp) return fail("a port number 1..65535 is needed");
    line.Port = kModbusTcpPort;
    return line;
  }
  const auto port = QvmText::ParseUnsigned(portText, 1, 65535);
  // The digit check rejects any character other than 0..9, such as a sign, whatever ParseUnsigned
  // accepts.
  if (!port || portText.find_first_not_of("0123456789") != std::string::npos)
    return fail("'" + portText + "' is no port number (1..65535)");
  line.Port = static_cast<std::uint16_t>(*port);
  return line;
}
