// A pcapng file of the relayed messages, rotated by size as the log files are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "capture/CaptureStream.h"

// Writes a CaptureStream to a file that can be followed while it grows (`tail -c +1 -f FILE |
// tshark -r -`): each block goes out with one write(2) as soon as it is made, nothing is buffered.
// start() begins a new file, moving the one left from before aside as a rotation would; a packet
// that would take the file past its maximum size rotates it first, like the logs: FILE becomes
// Name-last1.ext, Name-last1 becomes Name-last2 and so on up to the number of backups, the oldest
// dropped (none kept with 0 backups), and the new file starts with the header and a handshake.
//
// Nothing here stops the caller: a failed open or write is answered by false, and its errno is
// handed out once by takeFailure() so that the caller says it once; it is handed out again only
// after writing has worked in between. A block that fails halfway is cut off again, so that the
// file stays readable up to its last whole block. While the file cannot be opened, each packet
// tries again.
class CaptureFile {
public:
    using Direction = CaptureStream::Direction;

    // maxSize: bytes a file may reach, 0 for no limit (a single packet bigger than the limit still
    // goes into a file of its own); backups: rotated files kept beside it.
    CaptureFile(const std::string& path, uint64_t maxSize, int backups);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Moves an existing file aside and starts a new one with the header and a handshake; time in
    // microseconds since 1970-01-01 00:00:00 UTC. False when it could not be written.
    bool start(uint64_t time);
    // Appends one relayed message (its LAN form), rotating first when it would pass the maximum.
    bool append(Direction direction, uint64_t time, const uint8_t* message, size_t size);
    // The errno of a failure not handed out yet, else 0.
    int takeFailure();

    bool isOpen() const { return _fd >= 0; }
    uint64_t size() const { return _size; } // bytes in the current file
    // The name of the number-th rotated file: "-lastN" before the file name's last dot, else at its end.
    std::string backupName(int number) const;

private:
    bool open(uint64_t time); // a new file with the header and a handshake; the old one is overwritten
    void rotate();            // moves the file and its backups one number up; the oldest goes
    bool writeBlock(const CaptureStream::Bytes& block);
    bool fail(int error);     // notes the error and closes nothing; false

    std::string _path;     // the current file
    uint64_t _maxSize;     // bytes a file may reach; 0: no limit
    int _backups;          // rotated files kept
    CaptureStream _stream; // the blocks and their sequence numbers, carried on across files
    int _fd;               // the open file, -1 while none
    uint64_t _size;        // bytes written to the current file
    size_t _opening;       // bytes of the header and handshake the current file starts with
    int _failure;          // errno of the last failure while it lasts; 0 while writing works
    bool _failureTaken;    // _failure was handed out by takeFailure
};
