// How an answer in DIAG mode is judged against its request: the echo of the command code (with the
// subsystem command compared, and the delayed answer of a version 2 subsystem command awaited), and the
// phone's error answers, each with the receive state and result it gives. Bound to the port's exchange
// by every command set (CCommandSet::Init).
#pragma once

#include <cstdint>
#include <span>

class CHdlcComm;

// 1 / 0 to return from the exchange, -1 to end the try (see AnswerCheck).
int CheckDiagAnswer(CHdlcComm& comm, std::span<const uint8_t> req, std::span<const uint8_t> rsp,
                    int nTimeoutMs);

// The phone's error answers in DIAG mode.
struct SDiagErrorAnswer {
  uint8_t code;        // first byte of the answer
  int rxState;         // receive state it sets; -1 leaves it
  int verdict;         // 0 fails the exchange at once, -1 tries again
  const char* format;  // log line, given the COM number, the request's and the answer's code
};
std::span<const SDiagErrorAnswer> DiagErrorAnswers();
