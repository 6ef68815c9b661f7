#include "capture/CaptureFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CaptureFile::CaptureFile(const std::string& path, uint64_t maxSize, int backups)
    : _path(path), _maxSize(maxSize), _backups(backups < 0 ? 0 : backups), _fd(-1), _size(0), _opening(0),
      _failure(0), _failureTaken(false) {}

CaptureFile::~CaptureFile() {
    if (_fd >= 0) close(_fd);
}

bool CaptureFile::start(uint64_t time) {
    if (_fd >= 0) {
        close(_fd);
        _fd = -1;
    }
    rotate(); // the file of the last run is kept as the newest backup, not overwritten
    return open(time);
}

bool CaptureFile::append(Direction direction, uint64_t time, const uint8_t* message, size_t size) {
    if (size > CaptureStream::kMaxMessage) return fail(EMSGSIZE);
    // A new file's handshake goes up to this message, so the file is opened before the block is made.
    bool ready = _fd >= 0 || open(time);
    // A file that holds no packet yet takes the packet whatever its size: a rotation would not help.
    if (ready && _maxSize > 0 && _size + CaptureStream::packetSize(size) > _maxSize && _size > _opening) {
        close(_fd);
        _fd = -1;
        rotate();
        ready = open(time);
    }
    // The message went out whether or not it is written: the numbers advance all the same, and a
    // reader of the file sees the gap.
    CaptureStream::Bytes block = _stream.packet(direction, time, message, size);
    return ready && writeBlock(block);
}

int CaptureFile::takeFailure() {
    if (_failure == 0 || _failureTaken) return 0;
    _failureTaken = true;
    return _failure;
}

std::string CaptureFile::backupName(int number) const {
    std::string suffix = "-last" + std::to_string(number);
    size_t slash = _path.rfind('/');
    size_t dot = _path.rfind('.');
    // Only a dot in the file name itself starts an extension, not one in a folder's name.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return _path + suffix;
    return _path.substr(0, dot) + suffix + _path.substr(dot);
}

bool CaptureFile::open(uint64_t time) {
    // Never blocks: a FIFO without a reader is refused (ENXIO) instead of stopping the relay.
    _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (_fd < 0) return fail(errno);
    _size = 0;
    CaptureStream::Bytes opening = CaptureStream::header();
    CaptureStream::Bytes handshake = _stream.handshake(time);
    opening.insert(opening.end(), handshake.begin(), handshake.end());
    _opening = opening.size();
    if (writeBlock(opening)) return true;
    // A file without its header would mislead every reader: the next packet starts it again.
    close(_fd);
    _fd = -1;
    return false;
}

void CaptureFile::rotate() {
    struct stat status;
    // Only a regular file is moved: a directory or a device at the path is left to fail the open.
    if (lstat(_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    if (_backups == 0) {
        unlink(_path.c_str());
        return;
    }
    for (int n = _backups; n >= 2; n--) rename(backupName(n - 1).c_str(), backupName(n).c_str());
    rename(_path.c_str(), backupName(1).c_str());
}

bool CaptureFile::writeBlock(const CaptureStream::Bytes& block) {
    size_t done = 0;
    while (done < block.size()) {
        ssize_t n = write(_fd, block.data() + done, block.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            // A reader must never find half a block: the file is cut back to its last whole one.
            if (done > 0 && ftruncate(_fd, (off_t)_size) == 0) lseek(_fd, (off_t)_size, SEEK_SET);
            return fail(error);
        }
        done += (size_t)n;
    }
    _size += done;
    _failure = 0;
    _failureTaken = false;
    return true;
}

bool CaptureFile::fail(int error) {
    if (_failure == 0) {
        _failure = error;
        _failureTaken = false;
    }
    return false;
}
