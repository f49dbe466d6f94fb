// The settings file: any bytes as its content. The oracle holds the number
// rule written out here on its own (blanks around, one sign, decimal or hex
// after 0x or $, a hex pattern up to FFFFFFFF read as its signed value,
// anything else the key's default); a key written reads back as written and
// leaves every other key of the file as it read before.
#include <fuzzer/FuzzedDataProvider.h>


#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "IniFile.h"

namespace {

std::optional<int> ModelInteger(std::string_view t) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  bool negative = false, sign = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    sign = true;
    t.remove_prefix(1);
  }
  int base = 10;
  if (!t.empty() && t[0] == '$') {
    base = 16;
    t.remove_prefix(1);
  } else if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : t) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (negative) {
    if (v > 0x80000000ull) return std::nullopt;
    return static_cast<int>(-static_cast<long long>(v));
  }
  if (v <= INT_MAX) return static_cast<int>(v);
  if (base == 16 && !sign) return static_cast<int>(static_cast<std::uint32_t>(v));
  return std::nullopt;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int written = in.ConsumeIntegral<int>();
  const std::size_t pick = in.ConsumeIntegral<std::uint8_t>();
  const std::string content = in.ConsumeRemainingBytesAsString();

  // Every ParseInteger against the rule.
  for (std::size_t a = 0; a <= content.size() && a < 64; ++a) {
    const std::string_view piece = std::string_view(content).substr(a, 24);
    FUZZ_CHECK(TIniFile::ParseInteger(piece) == ModelInteger(piece), "\"%s\" parsed otherwise",
               std::string(piece).c_str());
  }

  const std::string name = FuzzFolder("ini") + "/modbus-test.ini";
  std::FILE* f = std::fopen(name.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot write %s", name.c_str());
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);

  // The sections and keys the file names, as the reader may take them: the
  // window's four and the first few others (each key costs a few reads of
  // the file).
  std::set<std::pair<std::string, std::string>> keys = {
      {"Signature", "Port"}, {"Signature", "Baud"}, {"Signature", "NetAddr"}, {"Signature", "ExtInfo"}};
  std::string section;
  for (std::size_t pos = 0; pos < content.size() && keys.size() < 6;) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t open = line.find('['), close = line.find(']');
    if (open != std::string::npos && close != std::string::npos && close > open) section = line.substr(open + 1, close - open - 1);
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) keys.insert({section, line.substr(0, eq)});
  }

  // Every key as text; one of them (the input picks which) also as a
  // number and a flag, each a read of the file of its own.
  TIniFile ini(name);
  std::vector<std::optional<std::string>> before;
  for (const auto& [s, k] : keys) {
    const auto text = ini.ReadString(s, k);
    before.push_back(text);
    if (before.size() - 1 != (pick / 4) % keys.size()) continue;
    const int want = text ? ModelInteger(*text).value_or(-7) : -7;
    FUZZ_CHECK(ini.ReadInteger(s, k, -7) == want, "[%s] %s = \"%s\"", s.c_str(), k.c_str(),
               text ? text->c_str() : "(none)");
    FUZZ_CHECK(ini.ReadBool(s, k, true) == (text && ModelInteger(*text) ? *ModelInteger(*text) != 0 : true), "bool");
  }

  // One of the window's keys written: it reads back, the others stay.
  static const char* const kKeys[] = {"Port", "Baud", "NetAddr", "ExtInfo"};
  const char* key = kKeys[pick % 4];
  FUZZ_CHECK(ini.WriteInteger("Signature", key, written), "write failed: %s", ini.LastError().c_str());
  FUZZ_CHECK(ini.ReadInteger("Signature", key, written ^ 1) == written, "%s does not read back %d", key, written);
  std::size_t i = 0;
  for (const auto& [s, k] : keys) {
    const auto now = ini.ReadString(s, k);
    auto lower = [](std::string v) {
      for (auto& c : v) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
      return v;
    };
    auto trim = [](std::string v) {
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
      std::size_t b = 0;
      while (b < v.size() && (v[b] == ' ' || v[b] == '\t')) ++b;
      return v.substr(b);
    };
    const bool isWritten = lower(trim(s)) == "signature" && lower(trim(k)) == lower(key);
    if (!isWritten)
      FUZZ_CHECK(now == before[i], "[%s] %s changed from \"%s\" to \"%s\" by writing %s", s.c_str(), k.c_str(),
                 before[i] ? before[i]->c_str() : "(none)", now ? now->c_str() : "(none)", key);
    ++i;
  }
  return 0;
}
