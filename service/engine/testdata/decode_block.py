#!/usr/bin/env python3
"""Decodes a dump of the service's shared block on its own, from the published layout, and
prints one "name=value" line per field. Usage: decode_block.py FILE"""
import struct
import sys

SIZE = 687098


def main():
    data = open(sys.argv[1], "rb").read()
    if len(data) != SIZE:
        print("size=%d" % len(data))
        return 1
    u32 = lambda off: struct.unpack_from("<I", data, off)[0]
    u64 = lambda off: struct.unpack_from("<Q", data, off)[0]
    fields = {
        "service_pid": u32(0),
        "post_sequence": u32(4),
        "completed_sequence": u32(8),
        "semaphore_holder": u64(16),
        "service_instance_pid": u64(24) >> 32,
        "active_user": u32(264),
        "recording_full": u32(268),
        "service_mode": data[272],
    }
    group, instance, parameter, check, code, state = struct.unpack_from("<6I", data, 273)
    text = data[297:297 + 512].split(b"\0", 1)[0].decode("latin-1")
    (result,) = struct.unpack_from("<I", data, 809)
    fields.update(command_group=group, command_instance=instance, command_parameter=parameter,
                  command_check=check, command_code=code, command_state=state,
                  command_text=text, command_result=result)
    fields["adapter_capacity"], fields["adapter_count"] = struct.unpack_from("<2I", data, 813)
    entry = data[821:821 + 143]
    fields["adapter0_instance"] = entry[0]
    fields["adapter0_name"] = entry[15:15 + 128].split(b"\0", 1)[0].decode("latin-1")
    fields["group_word7"] = u32(37286 + 7 * 4)
    fields["activity_capacity"], fields["activity_count"] = struct.unpack_from("<2I", data, 38306)
    fields["connection_capacity"], fields["connection_count"] = struct.unpack_from(
        "<2I", data, 423850)
    fields["log_limits"] = ",".join(str(v) for v in struct.unpack_from("<3I", data, 607154))
    fields["lan_buffers"] = ",".join(str(v) for v in struct.unpack_from("<3I", data, 607166))
    fields["internet_buffers"] = ",".join(str(v) for v in struct.unpack_from("<3I", data, 607178))
    fields["trust_capacity"], fields["trust_count"] = struct.unpack_from("<2I", data, 607190)
    # The last trusted-application slot ends the block exactly.
    fields["trust_end"] = 607198 + 50 * 1598
    for name, value in fields.items():
        print("%s=%s" % (name, value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
