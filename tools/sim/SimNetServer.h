// The simulated line over TCP: a raw server hands the bytes of one client at
// a time to and from the line's pseudo-terminal (both protocols, as a device
// server's raw tunnel would); a Modbus TCP server answers MBAP requests with
// the Modbus instruments directly (the unit id is the address). Clients are
// served one after another. Listens on 127.0.0.1 unless told otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SimLine.h"

class TSimNetServer {
 public:
  enum class TKind { Raw, ModbusTcp };
  using TLogger = std::function<void(const std::string& text)>;

  TSimNetServer(TSimLine& line, TKind kind);
  ~TSimNetServer();  // Stop()
  TSimNetServer(const TSimNetServer&) = delete;
  TSimNetServer& operator=(const TSimNetServer&) = delete;

  // Listens on Address:Port (port 0: one the system picks) and starts
  // serving. False with LastError when the port cannot be had.
  bool Start(const std::string& address, std::uint16_t port);
  void Stop();
  std::uint16_t Port() const { return FPort; }
  const std::string& LastError() const { return FError; }
  // Connections and requests, for the simulator's log.
  void SetLogger(TLogger logger) { FLogger = std::move(logger); }

 private:
  void Serve();
  void ServeRaw(int client);
  void ServeModbusTcp(int client);
  // Waits up to Ms for one of the descriptors (and the stop request); the
  // returned flags tell which are readable.
  std::vector<bool> Wait(const std::vector<int>& fds, int ms);
  void Log(const std::string& text) {
    if (FLogger) FLogger(text);
  }

  TSimLine& FLine;
  const TKind FKind;
  int FListen = -1;
  int FWake[2] = {-1, -1};
  std::uint16_t FPort = 0;
  std::string FError;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  TLogger FLogger;
};
