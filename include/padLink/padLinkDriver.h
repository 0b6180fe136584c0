// SPDX-License-Identifier: MIT
#pragma once
// The link: one serial line to the peripheral, driven through plain entry
// points that take no handle.
//
// Typical host:
//   setSerialName("/dev/ttyUSB1");          // only if the default does not fit
//   registerRecDataCallback(onBytes);       // called on the reader thread
//   startPadLink();                         // opens the line raw at 1,000,000 baud 8N1
//   sendData(frame, frameLength);
//   stopPadLink();
//   unrigsterRecDataCallback(0);
//
// Two entry points take standard-library objects by reference: build the host
// with the same C++ standard library as the library.
//
// The library's messages ("open port ok", "send data", "padLink: lost ...")
// go through std::cout and std::cerr, so a host may redirect them (rdbuf),
// unless the host chose another place for them (setLinkMessages: standard
// error, none, or a function of its own that gets each with its level). What
// the link does is also told through the interface: link events
// (registerLinkEventCallback), padLinkIsOpen, padLinkVersion; see
// padLink/linkEvents.h and padLink/version.h.
// Each message is written whole, with a flush, under a lock of the
// library's, so it comes out whole and once from any number of threads. The
// host's own writes cannot take that lock: with stdio synchronised (the
// default) they may come from any thread beside the library's; a host that
// calls std::ios_base::sync_with_stdio(false) makes the standard streams
// unsafe for use from two threads at once, and must then not write to
// std::cout or std::cerr itself while the link may print (a reader runs, or
// another thread may call sendData), or must keep stdio synchronised. A
// stream buffer the host installs on std::cerr may itself send through the
// link (a console on the device), but must not wait for a lock that another
// thread holds while calling the library: that thread may be waiting to
// print. (On std::cout it would print "send data" into itself for ever.)
//
// Forked processes: the link belongs to the process whose first
// startPadLink created its port. A process forked from it (at any depth)
// shares the port's open file, and with it the lock and the exclusive mode,
// but not the link: when it ends, by exit() or by returning from main, the
// library does nothing to the port (no unlock, no TIOCNXCL) and waits for no
// lock; in it, startPadLink starts nothing and prints "padLink: the link
// belongs to process N, of which this process is a fork; startPadLink starts
// nothing here" on standard error, stopPadLink and setSerialName do nothing,
// and sendData and readData return -1 with ENODEV. Every lock of the library
// is renewed in the child, so none of these waits for a thread of the parent. The parent's link runs on untouched. A
// child that wants the device ends or execs a program of its own once the
// parent has let go of it. A process forked before any start runs a link of
// its own as any process does.

// Thread safety. "Any" is any thread of the process that started the link;
// "callbacks" are the receive callback (on the reader thread), the event
// callback (see below) and a message sink (setLinkMessages). A forked child
// is a process forked from the one whose first startPadLink made the link.
//
// | entry point                  | threads, beside what            | from callbacks        | forked child        | blocks                                 |
// |------------------------------|---------------------------------|-----------------------|---------------------|----------------------------------------|
// | startPadLink                 | any; one lifecycle call at a    | yes (from the reader: | prints, starts      | the first open (milliseconds); a stop  |
// |                              | time (a start racing a stop     | keeps it running)     | nothing             | on another thread being joined         |
// |                              | waits for it)                   |                       |                     |                                        |
// | stopPadLink                  | any; as startPadLink            | yes: ends the reader  | nothing             | joins the reader: one pass (a running  |
// |                              |                                 | after the callback;   |                     | callback, a 1 ms pause); on the reader |
// |                              |                                 | not from a message    |                     | it returns at once                     |
// |                              |                                 | sink on a host thread |                     |                                        |
// | setSerialName                | any, beside everything          | yes                   | stores the name     | no                                     |
// | sendData, readData           | any, beside everything, several | yes                   | -1, ENODEV          | no (non-blocking I/O); a message's     |
// |                              | senders at once (each write is  |                       |                     | print to a full pipe blocks the sender |
// |                              | whole, their order is theirs)   |                       |                     |                                        |
// | registerRecDataCallback,     | any, beside everything          | yes                   | stores it           | waits for a receive callback in        |
// | unrigsterRecDataCallback     |                                 |                       |                     | progress (not from inside it)          |
// | registerLinkEventCallback,   | any, beside everything          | yes                   | stores it           | waits for an event callback in         |
// | unregisterLinkEventCallback  |                                 |                       |                     | progress (not from inside it; on the   |
// |                              |                                 |                       |                     | reader it returns at once)             |
// | padLinkIsOpen                | any, beside everything          | yes                   | false               | no (a lock held briefly)               |
// | setLinkMessages (both)       | any, beside everything          | yes                   | yes                 | waits for a message being printed      |
// | setLinkEventMessages-        | any, beside everything          | yes                   | yes                 | no                                     |
// | OnlyInEvents                 |                                 |                       |                     |                                        |
// | padLinkVersion,              | any                             | yes                   | yes                 | no                                     |
// | getDriverType, calculateCRC, |                                 |                       |                     |                                        |
// | placeholders                 |                                 |                       |                     |                                        |
// | readSerialDataLoop           | the reader only (elsewhere it   | returns at once       | returns at once     | runs until stopped                     |
// |                              | says so and returns)            |                       |                     |                                        |
// | m_* objects                  | read only while nothing may     | no                    | no                  | -                                      |
// |                              | change them (the link stopped)  |                       |                     |                                        |
//
// Callbacks may call any entry point, with two limits: a callback must not
// wait for a thread that is calling the library (that thread may wait for
// the callback), and a message sink must not call stopPadLink on a host
// thread (the reader it joins may be waiting to print).
//
// Events (padLink/linkEvents.h) are delivered one at a time and in order,
// never under a lock of the link's, by the thread whose work made them: the
// reader (losses, waits, reopens, stopped), or a host's thread inside
// startPadLink (the first open, a start's open) or sendData (a loss a
// send found). While one thread delivers, the events that other
// threads make wait in a queue and it delivers them too, after those before
// them. The first opened event comes before startPadLink returns, and
// stopped, on a host's thread, before stopPadLink returns, unless another
// thread is delivering at that moment. No events are delivered while no
// callback is registered (none are kept for later), nor once the process
// ends (exit() or a return from main) or the library is unloaded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "padLink/export.h"
#include "padLink/linkEvents.h"
#include "padLink/serialPort.h"
#include "padLink/version.h"

/// Receive callback: `data` points at `length` (1..1024) received bytes, valid
/// only during the call. Runs on the reader thread.
using RecvDataHandler = std::function<void(const char* data, int length)>;

extern "C" {

/// Starts the link. The first call creates the port from the stored path
/// (opening it raw at 1,000,000 baud, 8N1, with the receiver enabled (CREAD)
/// and the modem lines ignored (CLOCAL) whatever an earlier program left on
/// the line, and printing the open message),
/// asks the driver for low latency, and every call ensures one reader thread
/// runs; the thread is named "padLink-reader". A device that is absent is
/// awaited: the reader opens it once its node appears. After a stop, a port
/// that is closed (lost, or never opened) is opened again at once; an open
/// port is reused without a message, unless it was lost while the link was
/// stopped (its line hung up): it is then closed, reported as lost, and its
/// device looked for as after any loss (see readSerialDataLoop), also under
/// another name. A stopped link does not watch its port: a lost descriptor
/// stays open until the next start, a send or the process's end, and while it
/// is open the kernel keeps the device's name (the returning adapter gets a
/// new one, where the start finds it).
///
/// The link keeps its port to itself. Unlike SerialPort::open, which takes
/// nothing, every open of the link takes flock(LOCK_EX|LOCK_NB) on the
/// device and then, on a serial device (a USB adapter, a UART), sets
/// TIOCEXCL (later opens fail with EBUSY, root's excepted), both before the
/// line is configured. A device that another program holds (the open fails
/// with EBUSY, the lock is refused, or another process holds it and has set
/// TIOCEXCL) counts as absent: its holders are named on standard error once
/// per outage, and the reader opens it once it is free. The holders are
/// looked up on the reader's thread, never under the port's lock, once per
/// outage, from the names of other programs' descriptors: only one named as
/// the device or a node under /dev is looked at closer, so a file on a
/// network or FUSE mount whose server has stopped answering never holds the
/// link up. sendData, stopPadLink and the exit handler return at once while
/// the link waits, whatever other programs hold. The port stays open, and
/// held, after stopPadLink; the lock ends when the link closes a lost port
/// (clearing TIOCEXCL first) or the process ends, also by a signal. A serial
/// device drops TIOCEXCL at its last close.
///
/// A pseudo-terminal (/dev/pts/N: a virtual peripheral, a simulator) is kept
/// by the lock alone, because its exclusive mode outlives the program that
/// set it while the far side is open: a host killed or crashed, or one whose
/// terminal was hung up, would lock out every next host but root's. So a
/// second program on the link's pseudo-terminal is refused if it locks the
/// device (another padLink host, padlink, pyserial with exclusive=True, a
/// program that uses flock) and can open it if it does not (cat, a terminal
/// program without locking): it then shares the line with the link, and
/// the bytes each reads are lost to the other. An exclusive mode left set
/// on a pseudo-terminal by a program that ended is taken over by root's
/// link (with a line on standard error) and cleared.
///
/// The first start also registers an exit handler (atexit) that stops the
/// reader when the process ends (exit() or a return from main) or the
/// library is unloaded. Exit handlers and the destructors of static objects
/// run in the reverse order of their registration, so the reader stops, and
/// no callback runs any more, before the destructors of the host's global
/// and static objects constructed before that first start. A global
/// constructed after it (a function's local static first used later, say)
/// is destroyed before the reader stops: a callback that uses one may run
/// after its destructor. An exit() called from inside the callback ends the
/// reader with the process.
PADLINK_API void startPadLink();

/// Stops the reader thread and waits for it (at most one pass: a running
/// callback and the 1 ms pause). The port stays open and the callback stays
/// registered. Safe to call from inside the callback: it then only ends the
/// reader after the callback returns. Call the lifecycle from one thread at a
/// time; a start racing a stop on another thread waits until the stop has
/// joined the reader, so there is never more than one.
PADLINK_API void stopPadLink();

/// Names the device node (default "/dev/ttyUSB0"). Used by the first
/// startPadLink and by any later opening of a closed port: while the link
/// waits for its device, it tries the new name at once, as a new device. An
/// open port keeps its device. Every call starts afresh: the link forgets the
/// device it had, and opens whatever terminal stands at the name next (this
/// is how a host takes another adapter on purpose, even at the same name).
/// The name is kept as given: when the link's device comes back under
/// another name, the link opens it there but m_serialName does not change,
/// and after a later loss the link looks at the named path first. In a
/// process forked from the link's it does nothing: the link is the parent's.
PADLINK_API void setSerialName(const std::string& name);

/// Prints "send data" (a whole line, see above), then writes the bytes once,
/// unchanged, on the caller's thread. Returns the count accepted (maybe short) or -1 with errno set:
/// ENODEV when no open port exists, also while the device is away (nothing
/// is printed then) and when this write finds it gone (EIO, ENXIO or ENODEV
/// from the write: the link closes the lost port as the reader would),
/// EAGAIN when the output queue is full, or the write's own error. Never
/// writes to a descriptor the link has closed. In a forked child, -1 with
/// ENODEV (nothing printed).
PADLINK_API int sendData(const void* data, int length);

/// Stores a copy of the callback, replacing any earlier one. Returns 1.
/// Safe while the link runs: a callback being called is never destroyed, and
/// once this returns the old callback is not called again. From a host thread
/// it waits for a callback in progress, so a callback must not wait for a
/// thread that is registering; from inside the callback it returns at once.
/// The library keeps no other copy of the old callback: when this returns on
/// a host thread, the old callable has been destroyed, on that thread, with
/// what it captured (a plugin whose code it is may then be unloaded). Called
/// from inside the callback, it destroys the running callable on the reader
/// thread as soon as that call returns.
PADLINK_API int registerRecDataCallback(const RecvDataHandler& handler);

/// Empties the callback slot; the argument is ignored. Returns 1. Same
/// guarantees as registerRecDataCallback.
PADLINK_API int unrigsterRecDataCallback(int unused);

/// The kind of driver this library is: always 2.
PADLINK_API int getDriverType();

/// Placeholders of a Bluetooth Low Energy transport: no effect.
PADLINK_API void sendData2Ble(void* device, int length, void* data, void* context);
PADLINK_API void scanBLE_devices(void* listener);
/// Placeholder: no effect, returns 1.
PADLINK_API int connectBLE_device(void* device, void* listener);
/// Placeholder: no effect, returns 1.
PADLINK_API int disconnectBLE_device(void* device, void* listener);

/// Placeholder: starts nothing and leaves the descriptor alone; returns 0.
PADLINK_API int startPadLinkWithFd(int fd, bool isUsb, void* context);
/// Placeholder: stores nothing, never calls back; returns -1.
PADLINK_API int registerStateCallback(void* callback);
/// Placeholder: no effect, returns 0.
PADLINK_API int unregisterStateCallback(int id);

} // extern "C"

/// One read from the link's port into `buffer`, never waiting: the byte
/// count; 0 when nothing is waiting (the link sets the line to return at
/// once, VMIN 0 and VTIME 0), which is also what a hung-up line reads; or -1
/// with errno: ENODEV when no open port exists (also in a forked child),
/// otherwise the read's own error (EIO for a device gone away). 0 does not
/// mean the line closed.
PADLINK_API int readData(void* buffer, int capacity);

/// The reader thread's body, run only on the thread that startPadLink starts.
/// Called on any other thread (while a reader runs or not), or from inside
/// the callback, it prints "padLink: readSerialDataLoop runs only as the
/// link's reader thread, which startPadLink starts; this call returns at
/// once" on standard error and returns: it reads nothing, and a later
/// stopPadLink on a host's thread stops and joins the reader as anywhere else.
///
/// The reader polls the port, hands each chunk to the callback, pauses 1 ms
/// after every pass, and prints "readSerialDataLoop exit" (no line end) when
/// the link is stopped. When the device goes away (a read fails
/// with EIO, ENODEV or ENXIO, or the line is hung up) it closes the port,
/// names the device on standard error once, and reopens the port when the
/// device is back (looking ten times a second, and sleeping in between
/// instead of passing every millisecond; a stop wakes it).
///
/// The link reopens only its own device. At every open it records who the
/// device is, from sysfs and the node's status, without opening anything
/// else: a USB adapter by vendor and product id, serial number, USB port
/// (bus and port chain), interface and usb-serial port number (the channels
/// of a multi-port adapter differ only there); another terminal (a UART) by its device in sysfs; a
/// pseudo-terminal by its node (a new one under the same /dev/pts number is
/// another program's, so a pseudo-terminal that ended never comes back),
/// unless the program that plays it vouches that a new pseudo-terminal is the
/// same device, as padlink peripheral does through a replug: a record in the
/// folder of the user who owns the terminal, believed only when that user
/// alone may write it (the folder and the record), and only for that very
/// node; a pseudo-terminal vouched for as another device is not the link's. A
/// matching serial number is the adapter on any USB port; an adapter without
/// one is matched by vendor, product and USB port; the interface and port
/// number match either way. A serial number names the adapter only while it
/// is unique (clones often share one): another adapter with the same
/// identity, present at the open or plugged in while the link's device is
/// there, is never opened for it, and from then on the USB port must match
/// too. Two that both match, which nothing tells apart, are both left
/// unopened, with one line on standard error on why and what to do (a udev
/// rule by USB port, padlink udev-rule; or setSerialName). A device whose identity
/// cannot be read (no sysfs, as in some containers) is matched by its path,
/// as a plain reopen would. After a loss:
///  - what stands at the path is opened only when it is the link's device. A
///    terminal of another device, and anything that is no terminal device (a
///    plain file, a directory), is left unopened: one line on standard error
///    per outage names what is there, the device awaited, and how to take the
///    new one (restart the host, or call setSerialName). Nothing is written to
///    it and nothing of it is delivered. The node is checked again right
///    after open(2), before the line is set: a device given the name since
///    the look is closed untouched, as is any open made for a name the host
///    replaced meanwhile (setSerialName).
///  - a terminal that is some session's controlling terminal (a shell's, a
///    person's window) is never reopened, said once per outage.
///  - the link also looks for its device under the other terminal nodes of
///    /dev (those of its driver, when /dev changed and every 2 s), and opens it where it
///    is: "open port ok" as for any reopen, and a line on standard error
///    saying under which name it came back. A pseudo-terminal is followed
///    only through the named path.
/// The first open, and the first after setSerialName, opens what it is given. The first
/// reopen after a loss, or after a start that found no device, is announced
/// ("open port ok") at once, before its first bytes are delivered. A reopened
/// port is on probation: one that fails before a pass of the reader, half a
/// second or more after the reopen, found it usable continues the same
/// outage quietly (a reader held up in a slow callback has not seen the port
/// serve): later reopens are announced only once one has served its
/// probation, and each next try waits twice as long (up to 3.2 s). A device
/// newly named with setSerialName is tried at once, as a new device. A
/// callback that ends the reader's thread (pthread_exit, cancellation) ends
/// the reader: the next startPadLink starts a new one. A C++ exception that
/// leaves the callback is reported and its chunk dropped; an exception of
/// another language is not caught, and ends the process as any uncaught one.
PADLINK_API void readSerialDataLoop();

/// XOR of the bytes at positions 0..count-2, starting from 0x37: the check
/// byte of a frame whose last byte holds it. Returns 0x37 for count < 2
/// without reading `data`.
PADLINK_API uint8_t calculateCRC(char* data, int count);

/// Line speeds by rate in bits per second: the 31 terminal speeds, 0 to
/// 4000000. Built when the library loads; read only.
extern PADLINK_API std::map<int, SerialPort::BaudRate> baudRateMap;

// The link's state. Exported so that existing hosts keep linking; a host
// drives the link through the entry points above and never writes these.
extern PADLINK_API std::shared_ptr<SerialPort> m_ttyPortPtr;
extern PADLINK_API SerialPort::OpenOptions m_serialOpenOptions;
// Under its plain name (the string type would otherwise tag the symbol); the
// library also answers to the tagged C++ name.
extern "C" PADLINK_API std::string m_serialName;
extern PADLINK_API std::thread* m_serialReadThread;
// Reads as empty while a callback runs: the reader calls the slot's own
// callable, taken out for the call, and keeps no copy.
extern PADLINK_API RecvDataHandler m_recvDataCallback;
extern PADLINK_API std::atomic<bool> m_loop;
