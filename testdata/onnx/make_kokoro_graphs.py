#!/usr/bin/env python3
"""Writes tiny ONNX graphs with the Kokoro model's interface, for the tests
and the benchmark of the synthesis engine. Standard library only: the
protobuf wire format is written by hand. When the onnx package is
importable, each graph is also passed through onnx.checker.

Both graphs take input_ids (int64 [1, n]), style (float [1, 256]) and
speed (float [1]).

model.onnx answers
    waveform = tile(float(input_ids) * speed / 1000 + style[0, 0], [1, 100])
so n ids give 100 * n samples, and sample k is made of id k mod n, the
speed the engine passed and the first value of the style row it chose.

slow.onnx runs a Loop of a great many steps (one addition to the style
row each) before it answers the row: it takes minutes unless the run is
terminated.

Usage: make_kokoro_graphs.py <output folder>
Exit status 3: onnx.checker refused a graph.
"""
import os
import struct
import sys

FLOAT, BOOL, INT64 = 1, 9, 7
ATTR_INT, ATTR_GRAPH = 2, 5
SLOW_STEPS = 1 << 40


def varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, payload):
    if isinstance(payload, str):
        payload = payload.encode()
    return varint((number << 3) | 2) + varint(len(payload)) + payload


def tensor(name, data_type, dims, values):
    code = {FLOAT: "f", INT64: "q", BOOL: "?"}[data_type]
    out = b"".join(field_varint(1, d) for d in dims)
    out += field_varint(2, data_type)
    out += field_bytes(8, name)
    out += field_bytes(9, struct.pack("<%d%s" % (len(values), code), *values))
    return out


def value_info(name, elem_type, dims):
    # A text dimension is symbolic (dim_param), a number fixed (dim_value).
    shape = b"".join(field_bytes(1, field_bytes(2, d) if isinstance(d, str) else field_varint(1, d)) for d in dims)
    tensor_type = field_varint(1, elem_type) + field_bytes(2, shape)
    return field_bytes(1, name) + field_bytes(2, field_bytes(1, tensor_type))


def attribute_int(name, value):
    return field_bytes(1, name) + field_varint(3, value) + field_varint(20, ATTR_INT)


def attribute_graph(name, graph_bytes):
    return field_bytes(1, name) + field_bytes(6, graph_bytes) + field_varint(20, ATTR_GRAPH)


def node(op_type, inputs, outputs, name, attributes=()):
    out = b"".join(field_bytes(1, i) for i in inputs)
    out += b"".join(field_bytes(2, o) for o in outputs)
    out += field_bytes(3, name) + field_bytes(4, op_type)
    out += b"".join(field_bytes(5, a) for a in attributes)
    return out


def graph(name, nodes, initializers, inputs, outputs):
    out = b"".join(field_bytes(1, n) for n in nodes)
    out += field_bytes(2, name)
    out += b"".join(field_bytes(5, t) for t in initializers)
    out += b"".join(field_bytes(11, v) for v in inputs)
    out += b"".join(field_bytes(12, v) for v in outputs)
    return out


def model(graph_bytes):
    opset = field_bytes(1, "") + field_varint(2, 13)
    return field_varint(1, 8) + field_bytes(2, "quorval-tests") + field_bytes(7, graph_bytes) + field_bytes(8, opset)


KOKORO_INPUTS = [
    value_info("input_ids", INT64, [1, "tokens"]),
    value_info("style", FLOAT, [1, 256]),
    value_info("speed", FLOAT, [1]),
]


def echo_model():
    initializers = [
        tensor("thousand", FLOAT, [], [1000.0]),
        tensor("first", INT64, [1], [0]),
        tensor("repeats", INT64, [2], [1, 100]),
    ]
    nodes = [
        node("Cast", ["input_ids"], ["ids"], "ids", [attribute_int("to", FLOAT)]),
        node("Mul", ["ids", "speed"], ["scaled"], "scaled"),
        node("Div", ["scaled", "thousand"], ["fraction"], "fraction"),
        node("Gather", ["style", "first"], ["style0"], "style0", [attribute_int("axis", 1)]),
        node("Add", ["fraction", "style0"], ["values"], "values"),
        node("Tile", ["values", "repeats"], ["waveform"], "waveform"),
    ]
    outputs = [value_info("waveform", FLOAT, [1, "samples"])]
    return model(graph("kokoro_echo", nodes, initializers, KOKORO_INPUTS, outputs))


def slow_model():
    body = graph(
        "step",
        [
            node("Identity", ["cond_in"], ["cond_out"], "keep_going"),
            node("Add", ["row_in", "tiny"], ["row_out"], "add"),
        ],
        [tensor("tiny", FLOAT, [], [0.0])],
        [value_info("iteration", INT64, []), value_info("cond_in", BOOL, []), value_info("row_in", FLOAT, [1, 256])],
        [value_info("cond_out", BOOL, []), value_info("row_out", FLOAT, [1, 256])],
    )
    initializers = [tensor("steps", INT64, [], [SLOW_STEPS]), tensor("always", BOOL, [], [True])]
    nodes = [node("Loop", ["steps", "always", "style"], ["waveform"], "loop", [attribute_graph("body", body)])]
    outputs = [value_info("waveform", FLOAT, [1, 256])]
    return model(graph("kokoro_slow", nodes, initializers, KOKORO_INPUTS, outputs))


GRAPHS = {
    "model.onnx": echo_model(),
    "slow.onnx": slow_model(),
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for file_name, data in GRAPHS.items():
        path = os.path.join(folder, file_name)
        with open(path + ".part", "wb") as out:
            out.write(data)
        os.replace(path + ".part", path)
    try:
        import onnx  # Optional: only a check of what was written.
    except ImportError:
        return
    for file_name in GRAPHS:
        try:
            onnx.checker.check_model(onnx.load(os.path.join(folder, file_name)), full_check=True)
        except Exception as error:  # noqa: BLE001 - any refusal is a broken writer
            print("%s: %s" % (file_name, error), file=sys.stderr)
            sys.exit(3)


if __name__ == "__main__":
    main()
