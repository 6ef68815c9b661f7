// Opening the serial device and setting the configured line: part of the PBX link.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FClock.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "pbx/V24Link.h"
#include "runloop/FSocket.h"

namespace {
// Line speeds the link supports; any other rate falls back to 9600.
struct LineSpeed {
    int rate;     // bits per second as configured
    speed_t code; // the termios constant
};

const LineSpeed kSpeeds[] = {
    {50, B50},     {75, B75},     {110, B110},   {134, B134},     {150, B150},     {200, B200},
    {300, B300},   {600, B600},   {1200, B1200}, {1800, B1800},   {2400, B2400},   {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600},
    // USB serial adapters and line converters.
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

const int kDefaultRate = 9600;

// The reason given when another program has the line.
const char* const kInUse = "device is in use";

FObject* setting(const char* key) {
    return configuration ? configuration->objectForCStringKey(key) : nullptr;
}

int intSetting(const char* key) {
    return configurationInt(key, 0);
}

const char* textSetting(const char* key) {
    FObject* value = setting(key);
    return value ? value->description()->cString() : "<null>";
}

// Seconds between two lines that say the line is still unavailable.
const double kOutageReportInterval = 60;
}

bool V24Link::lineUnavailable(const char* code, const char* what, const char* operation, const char* device, int error,
                              const char* reason) {
    if (_fd >= 0) {
        releaseSerialDevice();
        close(_fd);
        _fd = -1;
    }
    // An unplugged adapter or a device another program holds may come back: the daemon goes on and
    // the next client tries again. The outage is said once, then now and then, not per client.
    double now = currentTime();
    if (!_unavailable) {
        logTo(sysLog, "(%s)Quorvel: Could not %s serial device %s: %d = %s \n", code, what, device, error, reason);
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::init_serial_device: %s %s: %d = %s \n", operation, device,
              error, reason);
        _unavailableSaid = now;
    } else if (now - _unavailableSaid >= kOutageReportInterval) {
        logTo(sysLog, "(WRN0051)Quorvel: Serial device %s still unavailable: %d = %s\n", device, error, reason);
        _unavailableSaid = now;
    }
    _unavailable = true;
    snprintf(_unavailableState, sizeof(_unavailableState), "unavailable: %s", reason);
    return false;
}

void V24Link::checkSerialDevice() {
    FObject* value = setting("serialDevice");
    if (!value) return;
    const char* device = value->description()->cString();
    // Opening the device could raise its modem lines: only its kind is looked at.
    struct stat info;
    const char* reason = nullptr;
    if (stat(device, &info) != 0) reason = strerror(errno);
    else if (!S_ISCHR(info.st_mode)) reason = "not a character device";
    if (reason) logTo(sysLog, "(WRN0050)Quorvel: Serial device %s not usable at start-up: %s\n", device, reason);
}

// Gives up the lock and the exclusive mode taken by init_serial_device, while the descriptor is open.
void V24Link::releaseSerialDevice() {
    int fd = _v24Socket ? _v24Socket->fileDescriptor() : -1;
    if (fd < 0) return;
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
}

bool V24Link::init_serial_device() {
    const char* device = textSetting("serialDevice");
    // A line still held from before is given up first: its lock would refuse the new one.
    releaseSerialDevice();
    FClear(_v24Socket);
    // O_NOCTTY: the daemon may lead a session (-d, systemd), and the PBX line must never become its
    // controlling terminal, whose hang-up would be taken for a reload request.
    _fd = open(device, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (_fd < 0) {
        int error = errno;
        const char* reason = error == EBUSY ? kInUse : strerror(error); // EBUSY: in exclusive mode
        return lineUnavailable("ERR0021", "open", "open", device, error, reason);
    }
    // One program on the line: a second one would take half of the PBX's frames and answer in
    // between. The lock tells another daemon (or any program that asks); exclusive mode refuses
    // every further open of the terminal (on a device that is no terminal it fails, and reading the
    // settings below reports that).
    if (flock(_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        int error = errno;
        close(_fd); // not ours to unlock
        _fd = -1;
        return lineUnavailable("ERR0021", "open", "open", device, error, kInUse);
    }
    ioctl(_fd, TIOCEXCL);
    struct termios line;
    if (tcgetattr(_fd, &line) != 0) {
        int error = errno;
        return lineUnavailable("ERR0022", "get attributes for", "tcgetattr", device, error, strerror(error));
    }
    line.c_iflag = 0;
    line.c_oflag = 0;
    line.c_lflag = 0;
    // Reads never wait (the descriptor is non-blocking); VMIN 1 makes a read with nothing there
    // fail with EAGAIN instead of returning 0, which is the terminal's end of file: with VMIN 0 a
    // readiness without data would read as the line hanging up.
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;

    tcflag_t control = CREAD | CLOCAL;
    control |= intSetting("dataBits") == 8 ? CS8 : CS7;
    if (intSetting("stopBits") != 1) control |= CSTOPB;
    const char* parity = textSetting("parity");
    if (strcmp(parity, "even") == 0) control |= PARENB;
    else if (strcmp(parity, "odd") == 0) control |= PARENB | PARODD;

    int rate = intSetting("baudRate");
    speed_t speed = B9600;
    bool supported = false;
    for (const LineSpeed& entry : kSpeeds) {
        if (entry.rate == rate) {
            speed = entry.code;
            supported = true;
        }
    }
    if (!supported) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::init_serial_device: Baudrate %d not supported ! Setting "
                        "to default (%d)\n", rate, kDefaultRate);
        logTo(sysLog, "(WRN0008)Quorvel: Baudrate %d for serial device not supported ! Setting to default (%d)\n", rate,
              kDefaultRate);
        // Later readers, and the next set-up, see the rate actually used.
        configuration->setObjectForCStringKey(FNumber::numberWithInt(kDefaultRate), "baudRate");
    }
    line.c_cflag = control;
    cfsetispeed(&line, speed);
    cfsetospeed(&line, speed);

    if (tcsetattr(_fd, TCSANOW, &line) != 0) {
        int error = errno;
        return lineUnavailable("ERR0023", "set attributes for", "tcsetattr", device, error, strerror(error));
    }
    // What waits on the line is from before this session: an old frame would be delivered to the
    // new client and shift the acknowledgements, half a frame would swallow the PBX's answer to the
    // setup frame.
    tcflush(_fd, TCIFLUSH);
    logTo(errorLog, "Serial Device %s configured to %d baud, %d databits, %s parity, %d stopbits, Enable receiver, "
                    "local line\n", device, intSetting("baudRate"), intSetting("dataBits"), textSetting("parity"),
          intSetting("stopBits"));

    _v24Socket = new FSocket(_fd, this);
    _v24Socket->setReportsOutputDone(true); // the enquiry timer starts when a frame is out whole
    _v24Socket->waitForData();
    _state = IDLE;
    if (_unavailable) logTo(sysLog, "Quorvel: Serial device %s is available again\n", device);
    _unavailable = false;
    logTo(sysLog, "Quorvel Serial Device initialized.\n");
    return true;
}
