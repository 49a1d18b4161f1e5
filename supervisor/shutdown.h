// Shut-down requests (power off, watchdog NMI, SIGTERM) and the ordered shut-down of the board.
#pragma once

constexpr const char *STOP_SCRIPT = "/current/stop.sh";
constexpr const char *INODE_LIST_SCRIPT = "/usr/sbin/get_inode_list.sh";

// Installs the shut-down signals' handler and tells the driver which process gets signals 30 and 31.
void init_shutdown();
// The handler only notes the signal; the signal thread stores the record and asks for the shut-down.
void morvVonShutdownSignal(int signal);

// Begins the board's stop, whoever asks (a signal, a message, a fatal error, the halt): the
// shutting-down flag is set, which the start sequence reads between its steps and which refuses every
// start and command but the stop's own; the waits of the start sequence and of message-16 workers end
// at once, and in-house supervision looks again. Returns at once.
void morvVbeginStop();
// The stop of everything, run once: a later call waits until that one has ended.
void morvVstopEverything();
void morvVresetStop();   // no stop begun, as at load
// Signals that ask for a shut-down; blocked from the fork of the daemon until their handler is in place.
void morvVblockShutdownSignals(bool block);
// Stops everything, flushes the file systems and asks process 1 to restart the board. Never returns.
[[noreturn]] void morvVshutdown();
