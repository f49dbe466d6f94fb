// The instrument address every command runner starts with. The protocol
// components keep their previous address when given one above kQvmMaxNetAddr,
// so a command would go to another instrument: such an address is refused
// here, before anything is sent.
#pragma once

#include <cstdint>

class TqvmCustomProtocol;

// Sets the master's address and returns true, or returns false (nothing
// changed) for an address above kQvmMaxNetAddr.
[[nodiscard]] bool SelectCommandAddress(TqvmCustomProtocol& master, std::uint8_t netAddr);
