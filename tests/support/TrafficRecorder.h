// What a master tells its traffic observer, recorded for tests: each event's
// line as the trace and the traffic monitor show it, and its outcome, under a
// clock fixed at 10:15:02.127 so that the lines compare exactly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "QvmClock.h"
#include "ScriptedComPortBackend.h"
#include "qvmCustomProtocol.h"
#include "qvmTrafficEvent.h"

struct TTrafficRecorder {
  static constexpr const char* kTimeText = "10:15:02.127 ";

  void Watch(TqvmCustomProtocol& master) {
    master.SetTrafficObserver([this](const TqvmTrafficEvent& e) {
      Lines.push_back(QvmTrafficText(e));
      Outcomes.push_back(e.Outcome);
    });
  }
  void Clear() {
    Lines.clear();
    Outcomes.clear();
  }
  // A responder that cancels the master's exchange as the request arrives
  // and leaves the line silent.
  static TScriptedComPortBackend::TResponder CancelOnRequest(TqvmCustomProtocol& master) {
    return [&master](const TScriptedComPortBackend::Bytes&) {
      master.Cancel();
      return std::optional<TScriptedComPortBackend::TReply>();
    };
  }

  QvmClock::TFixedClock FixedClock{{2026, 12, 17, 4, 10, 15, 2, 127}};
  std::vector<std::string> Lines;
  std::vector<TqvmAttemptOutcome> Outcomes;
};
