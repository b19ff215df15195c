// A flag one thread raises and sleeps on until another thread lowers it.
#pragma once
#include <atomic>
#include <cstdint>

namespace qrv::sync {

// Returns once `flag` is 0. It is looked at again at least every `pollMs`, so a flag lowered
// without LowerFlag is still seen.
void WaitForLowered(const std::atomic<int32_t>& flag, unsigned pollMs);
// Lowers `flag` and wakes whoever waits for it.
void LowerFlag(std::atomic<int32_t>& flag);

}  // namespace qrv::sync
