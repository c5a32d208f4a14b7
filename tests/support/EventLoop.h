#pragma once

#include <functional>

// Spins the event loop until `done` holds or `timeoutMs` passes; returns done().
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Runs the event loop for `ms`.
void SpinFor(int ms);
