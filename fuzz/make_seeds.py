#!/usr/bin/env python3
"""Writes the committed seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a worked example of the line formats, wrapped in the input layout its target reads
(see the comment at the top of each fuzz_*.cc). Run it again after changing that layout.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def h(text):
    return bytes.fromhex(text)


# First byte: variant (bit 0: two-byte checksum), mode (bit 1: recipe of valid frames; bit 2: the
# bytes follow DLE STX); then a split seed.
BSC = {
    "one_byte_sum_ab": h("00 00") + h("10 02 41 42 10 03 96"),
    "one_byte_sum_dle": h("00 01") + h("10 02 10 10 10 03 33"),
    "one_byte_sum_bare_etx": h("00 02") + h("10 02 03 10 03 16"),
    "one_byte_sum_setup": h("00 03") + h("10 02 10 03 13"),
    "one_byte_sum_lone_dle": h("00 04") + h("10 02 10 41 10 03 64"),
    "nak_ack0": h("00 05") + h("15 10 30"),
    "wrong_sum_then_ack1": h("00 06") + h("10 02 41 42 10 03 97 10 31"),
    "partial_frame": h("00 07") + h("10 02 41 10 03"),
    "garbage_first": h("00 08") + h("41 10 30"),
    "garbage_second": h("00 09") + h("10 32"),
    "lone_dle_before_frame": h("00 0a") + h("10 10 02 41 42 10 03 96"),
    "garbage_before_frame": h("00 0b") + h("41 10 30 10 02 41 42 10 03 96"),
    "opened_noise_then_frame": h("04 03") + b"A" * 1100 + h("10 02 41 42 10 03 96"),
    "two_byte_sum_opened_noise": h("05 02") + b"A" * 1100 + h("10 02 02 41 42 10 03 06 06"),
    "two_byte_sum_ab": h("01 00") + h("10 02 02 41 42 10 03 06 06"),
    "two_byte_sum_xon": h("01 01") + h("10 02 01 10 41 10 03 6e 03"),
    "two_byte_sum_xoff": h("01 02") + h("10 02 01 10 43 10 03 7e 03"),
    "two_byte_sum_replaced_high": h("01 03") + h("10 02 02 80 10 10 10 03 46 41"),
    "two_byte_sum_setup": h("01 04") + h("10 02 10 03 46 00"),
    "two_byte_sum_empty": h("01 05") + h("10 02 00 10 03 46 00"),
    "two_byte_sum_wrong": h("01 06") + h("10 02 02 41 42 10 03 06 07 10 31"),
    # A frame whose DLE STX was lost (55 in its place), then a good frame, fed a byte at a time: its
    # escaped DLE and '1', '0', ENQ or STX stay data, and a checksum byte 0x10 pairs with nothing.
    "hunt_escaped_ack1": h("00 00") + h("55 26 10 10 31 27 10 03 b1") + h("10 02 41 42 10 03 96"),
    "hunt_escaped_ack0": h("00 04") + h("55 26 10 10 30 27 10 03 b0") + h("10 02 41 42 10 03 96"),
    "hunt_escaped_enq": h("00 08") + h("55 26 10 10 05 27 10 03 85") + h("10 02 41 42 10 03 96"),
    "hunt_escaped_stx": h("00 0c") + h("55 26 10 10 02 27 10 03 82") + h("10 02 41 42 10 03 96"),
    "hunt_dle_checksum": h("00 00") + h("55 fd 10 03 10") + h("10 02 fd 10 03 10"),
    "two_byte_sum_hunt_escaped_enq": h("01 00") + h("55 04 26 10 10 05 27 10 03 2e 10")
    + h("10 02 02 41 42 10 03 06 06"),
    # A frame start inside a frame: the frame begun so far is dropped.
    "frame_start_in_frame": h("00 01") + h("10 02 41 42") + h("10 02 41 42 10 03 96"),
    "two_byte_sum_frame_start_in_frame": h("01 01") + h("10 02 01 10 42") + h("10 02 02 41 42 10 03 06 06"),
    # An overlong frame whose last byte within the limit is the DLE of the next frame.
    "overlong_dle_at_limit": h("04 00") + b"A" * 1021 + h("10 02 41 42 10 03 96"),
    # Recipes: kind 0-3 data frame (length byte follows, +256 with bit 3), 4 ACK0, 5 ACK1, 6 ENQ,
    # 7 NAK, 15 setup frame.
    "recipe_one_byte_sum": h("02 11") + h("00 02 41 42 04 00 01 10 05 06 07 0f 08 10") + bytes(range(16)),
    "recipe_two_byte_sum": h("03 22") + h("00 02 80 10 05 01 01 11 04 0f 00 01 13 06 07") + h("09 00"),
}

# First byte: mode (bit 1: recipe of valid frames); then a split seed.
TCP = {
    "lan": h("00 00") + h("26 80 02 41 42"),
    "raw": h("00 01") + h("00 02 41 42"),
    "raw_empty": h("00 02") + h("00 00"),
    "two_frames": h("00 03") + h("26 80 02 41 42 00 02 41 42"),
    "byte1_not_consulted": h("00 02") + h("26 81 10") + bytes(16) + h("00 01 55"),
    "invalid_first": h("00 03") + h("41 42 26 80 00"),
    # An invalid first byte behind a frame, a byte at a time: the frames behind it go too.
    "invalid_then_frames_in_pieces": h("00 00") + h("00 01 55 41 42 26 80 02 41 42 00 00"),
    "lan_255": h("00 01") + h("26 80 ff") + bytes(range(255)),
    # Recipes: odd kind LAN frame (byte 1, length, payload), even kind raw frame (length, payload).
    "recipe": h("02 07") + h("01 80 02 41 42 00 02 41 42 00 00 01 81 10") + bytes(16),
}


def piece(fragment_byte, payload):
    return bytes([0x26, fragment_byte, len(payload)]) + payload


def op(code, argument=b"", length=None):
    return bytes([code, len(argument) if length is None else length]) + argument


# First byte: mode (bit 0: round trip). Operations: 0/1 inV24, 2 inLan, 3 inRaw, 4 outV24(length),
# 5 outLan, 6 howManyV24Fragments.
CODER = {
    "ops_fragments": h("00")
    + op(0, piece(0x01, bytes(247)))
    + op(0, piece(0x00, b"\x41"))
    + op(5)
    + op(4, length=1)
    + op(6),
    "ops_out_of_order": h("00")
    + op(0, piece(0x02, bytes(247)))
    + op(0, piece(0x00, b"\x41"))
    + op(0, piece(0x01, bytes(247)))
    + op(0, piece(0x80, b"\x41"))
    + op(0, piece(0x00, bytes(5))),
    "ops_last_without_first": h("00") + op(0, piece(0x00, bytes(247))) + op(5),
    "ops_whole_high_bits": h("00") + op(1, piece(0x85, b"AB")) + op(5) + op(4) + op(0, piece(0x80, b"")),
    "ops_lan": h("00") + op(2, h("26 80 02 41 42")) + op(2, h("26 80 00")) + op(4) + op(6),
    "ops_lan_refusals": h("00") + op(2, h("26 00 00")) + op(2, h("26 80")) + op(2, h("27 80 00")) + op(2, h("26 81 2c 00")),
    "ops_raw": h("00") + op(3, b"\x10\x20") + op(4, length=0) + op(4, length=1) + op(5),
    "trip_2": h("01 00 02") + b"AB",
    "trip_247": h("01 00 f7") + bytes(range(247)),
    "trip_248": h("01 00 f8") + bytes(range(248)),
    "trip_494": h("01 01 ee") + bytes(range(200)),
    "trip_31616": h("01 7b 80") + bytes(range(256)),
    "trip_31617": h("01 7b 81") + b"x",
    "trip_32768": h("01 80 00") + b"y",
    "trip_empty": h("01 00 00"),
}

# The layer-5 payload itself: the reference CSTA messages, one of each APDU kind, and a long-form length.
CSTA = {
    "monitor_start": h("a10f020101020147300730058003323031"),
    "monitor_start_result": h("a210020101300b0201473006550400000001"),
    "delivered_event": h("a145020105020115303d550400000001a035a4336b0f300d8002002aa10730058003323031630730058003"
                         "323031610730058003313030620730058003323031640287000a0116"),
    "make_call": h("a11602010202010a300e3005800332303130058003313030"),
    "universal_failure": h("a30b020102020101a0030a010c"),
    "reject": h("a406020103800101"),
    "long_form_lengths": h("a1 81 16 02 81 01 01 02 82 00 01 47 30 84 00 00 00 07 30 05 80 03 32 30 31"),
}

for target, seeds in (("fuzz_bsc", BSC), ("fuzz_tcp", TCP), ("fuzz_coder", CODER), ("fuzz_csta", CSTA)):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for name, content in seeds.items():
        with open(os.path.join(directory, name), "wb") as out:
            out.write(content)
