// Telling the service manager how the host is doing: ready once it serves,
// reloading around a reload, stopping once it stops. Without a service
// manager that listens (no NOTIFY_SOCKET) each call does nothing. The
// platform's backend (posix/Readiness.cpp: the notification datagram)
// implements them. Any thread.
#pragma once

namespace Corvane::Ostrel::Host {

void NotifyReady();
void NotifyReloading();
void NotifyStopping();

}  // namespace Corvane::Ostrel::Host
