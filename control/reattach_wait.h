// The controller's waits for a phone that has left the bus (a switch to download mode, a restart) and is
// to come back on the same port.
//
// With the fast_reattach setting off (the default) a wait is the plain sleep of its full length. On, it
// ends as soon as the phone is back: its port is present again (the port listing, or in the box transport
// the box link), it answers the version request of the protocol the next step needs, and it is still
// there and answering after the settle time (fast_reattach_settle_ms). A phone that drops off again
// during the settle time is waited for again, within the same bound. The probe only reads; a phone that
// is not back by the bound leaves the wait exactly as the sleep would, so what follows fails as it would
// have.
#pragma once

#include <cstdint>

class CPhoneCtrlClass;

// The protocol a phone must answer to count as back.
enum class EPhoneBack {
  Dload,  // after the switch: the boot loader's download protocol
  Diag,   // after a restart: the phone's software
};

// Waits at most nSeconds (virtual) for the phone on nPort; returns the virtual milliseconds waited. The
// exchange's communication mode is as on entry. On an early end the phone port may be left open (an
// open of an open port is a no-op); otherwise it is closed, as before the wait.
uint32_t WaitForPhoneBack(CPhoneCtrlClass& phone, int nPort, int nSeconds, EPhoneBack back);
