// What the meter protocol master tells a watcher of the line: each attempt's
// request and its reply, whole or partial (stray bytes included), with the
// attempt number and the outcome of the attempt.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QvmText.h"
#include "ScriptedZetLine.h"
#include "TrafficRecorder.h"
#include "qvmZetProtocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using O = TqvmAttemptOutcome;

// The fixture draws on both bases: the test bodies use zet, Queue and st together with the
// recorded Lines and Outcomes.
class ZetTrafficTest : public ::testing::Test, protected TTrafficRecorder, protected TScriptedZetLine {
 protected:
  void SetUp() override {
    // ASSERT_TRUE stops the test here if the line cannot be opened, so no case runs against a
    // closed line.
    ASSERT_TRUE(OpenLine());
    // Address 1 is why every expected request carries 01 as its second byte, as in "55 01 FE 00 00
    // 00 AB".
    zet.SetNetAddr(1);
    // Watching begins only after the address is set, so the recorder sees nothing from setup, only
    // the attempts each case makes.
    Watch(zet);
  }
};

std::string Hex(const Bytes& b) { return QvmText::HexWords(b); }
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes WithBadSum(Bytes f) {
  // Flipping every bit of the last byte always changes it, for example 0x12 becomes 0xED, so the
  // frame's final byte no longer matches.
  f.back() ^= 0xFF;
  return f;
}

struct TCase {
  const char* Name;
  std::uint8_t Repeat;
  std::vector<Bytes> Replies;  // one per attempt; empty: silence
  std::function<bool(TqvmZetProtocol&)> Run;
  bool Ok;
  Bytes Request;
  // Per attempt: the reply bytes shown and the outcome's words.
  std::vector<std::pair<Bytes, std::string>> Attempts;
  // In every case each attempt adds two entries: an Ok, then the outcome of the reply check.
  std::vector<O> Outcomes;  // every event's
};

// One buffer serves all reads, and no case asks for more than 4 bytes.
std::uint8_t gData[256];

// Identification counts as success only when the device ID comes back non-empty.
bool Id(TqvmZetProtocol& z) { return !z.GetDevID().empty(); }

TEST_F(ZetTrafficTest, EveryAttemptWithItsOutcome) {
  const Bytes idRequest = ZetRequest(0x0000, {});
  const Bytes idReply = ZetReply(0x0000, {'Z', 'O', 'R'});
  // 255 zero bytes with no frame start among them give the "noise" words that quote the count 255.
  const Bytes noise(255, 0x00);
  const Bytes stray = {0x00, 0x11};
  // A case may queue fewer replies than its Repeat, as in "good identification" with Repeat 3,
  // because a success ends the retries; only one "#1/3" pair is then expected.
  const std::vector<TCase> cases = {
      {"good identification", 3, {idReply}, Id, true, idRequest, {{idReply, "OK"}}, {O::Ok, O::Ok}},
      {"stray bytes before the reply", 1, {Concat(stray, idReply)}, Id, true, idRequest,
       {{Concat(stray, idReply), "OK"}}, {O::Ok, O::Ok}},
      {"silence", 1, {{}}, Id, false, idRequest, {{{}, "timeout: no reply within 50 ms"}},
       {O::Ok, O::FirstByteTimeout}},
      {"silence, then good", 2, {{}, idReply}, Id, true, idRequest,
       {{{}, "timeout: no reply within 50 ms"}, {idReply, "OK"}},
       {O::Ok, O::FirstByteTimeout, O::Ok, O::Ok}},
      {"reply cut short", 1, {Bytes(idReply.begin(), idReply.begin() + 4)}, Id, false, idRequest,
       {{Bytes(idReply.begin(), idReply.begin() + 4), "timeout: reply cut short, no further byte within 20 ms"}},
       {O::Ok, O::LaterByteTimeout}},
      {"bad checksum", 1, {WithBadSum(idReply)}, Id, false, idRequest, {{WithBadSum(idReply), "wrong checksum"}},
       {O::Ok, O::BadChecksum}},
      {"bad complement", 1, {{0xAA, 0x01, 0x00, 0x00, 0x00, 0x00, 0x54}}, Id, false, idRequest,
       {{{0xAA, 0x01, 0x00}, "wrong address complement"}}, {O::Ok, O::BadComplement}},
      {"length byte above the limit", 1, {{0xAA, 0x01, 0xFE, 0x00, 0x00, 0xFA}}, Id, false, idRequest,
       {{{0xAA, 0x01, 0xFE, 0x00, 0x00, 0xFA}, "wrong length byte FA: no reply frame"}},
       {O::Ok, O::BadLengthByte}},
      {"noise", 1, {noise}, Id, false, idRequest, {{noise, "noise: no reply start among 255 bytes"}},
       {O::Ok, O::Noise}},
      {"read of another length", 1, {ZetReply(0x0F01, {1, 2})},
       [](TqvmZetProtocol& z) { return z.ReadCfg(0x0152, gData, 4); }, false,
       ZetRequest(0x0F01, {0x01, 0x52, 0x04}),
       {{ZetReply(0x0F01, {1, 2}), "wrong data length: 2 bytes, 4 expected"}}, {O::Ok, O::WrongLength}},
      {"read", 1, {ZetReply(0x0F01, {1, 2})}, [](TqvmZetProtocol& z) { return z.ReadCfg(0x0152, gData, 2); },
       true, ZetRequest(0x0F01, {0x01, 0x52, 0x02}), {{ZetReply(0x0F01, {1, 2}), "OK"}}, {O::Ok, O::Ok}},
      {"command without its answer byte", 1, {ZetReply(0x7777, {})},
       [](TqvmZetProtocol& z) { return z.SendCmd(0x7777) != 255; }, false, ZetRequest(0x7777, {}),
       {{ZetReply(0x7777, {}), "wrong data length: 0 bytes, 1 expected"}}, {O::Ok, O::WrongLength}},
      {"write", 1, {ZetReply(0x0F81, {})},
       [](TqvmZetProtocol& z) {
         const std::uint8_t d[] = {5};
         // Writing is enabled before WriteCfg in this case, whose expected request is 0F81
         // carrying address 00 10 and data byte 05.
         z.SetEWrite(true);
         return z.WriteCfg(0x0010, d, 1);
       },
       true, ZetRequest(0x0F81, {0x00, 0x10, 0x05}), {{ZetReply(0x0F81, {}), "OK"}}, {O::Ok, O::Ok}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The fixture lives for the whole loop, so lines and outcomes from the previous case must be
    // dropped first.
    Lines.clear();
    Outcomes.clear();
    // Repeat also sets the denominator in each "#n/Repeat" tag.
    zet.SetRepeatCount(c.Repeat);
    for (const Bytes& r : c.Replies) Queue(r);
    EXPECT_EQ(c.Run(zet), c.Ok);
    std::vector<std::string> want;
    int n = 0;
    for (const auto& [reply, words] : c.Attempts) {
      // For "silence, then good", the second attempt is tagged kTimeText + "#2/2".
      const std::string attempt = std::string(kTimeText) + "#" + std::to_string(++n) + "/" + std::to_string(c.Repeat);
      want.push_back(attempt + " > " + Hex(c.Request));
      // An empty reply prints as "(none)", and two spaces separate the reply from the bracketed
      // outcome words.
      want.push_back(attempt + " < " + (reply.empty() ? std::string("(none)") : Hex(reply)) + "  [" + words + "]");
    }
    EXPECT_EQ(Lines, want);
    EXPECT_EQ(Outcomes, c.Outcomes);
  }
}

TEST_F(ZetTrafficTest, CancelledDuringTheWait) {
  zet.SetRepeatCount(3);
  // The responder cancels as soon as the request goes out, so only attempt 1 of 3 is logged, with
  // the words "cancelled" and no retry.
  st->Responder = CancelOnRequest(zet);
  EXPECT_FALSE(Id(zet));
  EXPECT_EQ(Lines, (std::vector<std::string>{std::string(kTimeText) + "#1/3 > 55 01 FE 00 00 00 AB",
                                             std::string(kTimeText) + "#1/3 < (none)  [cancelled]"}));
  zet.Cancel(false);
}

}  // namespace
