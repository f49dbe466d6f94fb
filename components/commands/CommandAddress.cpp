/*
 * Refuses addresses above kQvmMaxNetAddr before setting the master's address.
 */
#include "CommandAddress.h"

#include "qvmCustomProtocol.h"

bool SelectCommandAddress(TqvmCustomProtocol& master, std::uint8_t netAddr) {
  if (netAddr > kQvmMaxNetAddr) return false;
  master.SetNetAddr(netAddr);
  return true;
}
