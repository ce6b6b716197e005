// The exchange's result codes and communication modes apart from its class (link/hdlc_comm.h): code that
// only sets a mode or checks a result names them without compiling the exchange.
#pragma once

// Receive states (CHdlcComm::m_RxState).
enum {
  RX_NOK = 0,
  RX_OK = 1,
  RX_TIMEOUT = 2,
  RX_CRC_ERROR = 3,
  RX_BAD_CONN_MODE = 4,
  RX_NV_BAD_PARAM = 5,
  RX_BAD_PARAM = 6,
  RX_BAD_CMD = 7,
  RX_BAD_LEN = 8,
  RX_BAD_SPC_MODE = 9,
  RX_ABORT = 11,
  RX_UNKNOWN = 12,
};

// AsyncTxRx result when m_bNoWait is set: written, not waited for.
constexpr int TX_SENT = 26;

// Communication modes (CHdlcComm::m_nCommMode).
constexpr int COMM_MODE_DLOAD = 0;
constexpr int COMM_MODE_DIAG = 1;
