// How an answer in download mode is judged against its request: the ACK, the answers that stand for one
// (version, model name, the maker's command echoed, the reset and unlock answered by the DIAG switch's
// code), and the NAK with its reason logged. Bound to the port's exchange by the DLOAD command sets.
#pragma once

#include <cstdint>
#include <span>

class CHdlcComm;

// 1 / 0 to return from the exchange, -1 to end the try (see AnswerCheck).
int CheckDloadAnswer(CHdlcComm& comm, std::span<const uint8_t> req, std::span<const uint8_t> rsp,
                     int nTimeoutMs);
