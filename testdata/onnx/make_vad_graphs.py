#!/usr/bin/env python3
"""Writes tiny ONNX graphs with the speech detector's interface, for the
tests of its loader and step: the right names, inputs or outputs renamed, a
NaN probability and a 255-value state. Standard library only: the protobuf
wire format is written by hand. When the onnx package is importable, each
graph is also passed through onnx.checker.

Every graph with the right names answers output = input[0, 0] + state[0, 0, 0]
(so a test sees both the context in front of the frame and the state carried
over), and most answer stateN = state + 0.125. The input is fixed at
[1, 576]: a frame of any other length than 512 makes the run fail.

Usage: make_vad_graphs.py <output folder>
Exit status 3: onnx.checker refused a graph.
"""
import os
import struct
import sys

FLOAT, INT64 = 1, 7
ATTR_INT = 2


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
    fmt = "<%d%s" % (len(values), "f" if data_type == FLOAT else "q")
    out = b"".join(field_varint(1, d) for d in dims)
    out += field_varint(2, data_type)
    out += field_bytes(8, name)
    out += field_bytes(9, struct.pack(fmt, *values))
    return out


def value_info(name, elem_type, dims):
    shape = b"".join(field_bytes(1, field_varint(1, d)) for d in dims)
    tensor_type = field_varint(1, elem_type) + field_bytes(2, shape)
    return field_bytes(1, name) + field_bytes(2, field_bytes(1, tensor_type))


def node(op_type, inputs, outputs, name, axis=None):
    out = b"".join(field_bytes(1, i) for i in inputs)
    out += b"".join(field_bytes(2, o) for o in outputs)
    out += field_bytes(3, name) + field_bytes(4, op_type)
    if axis is not None:
        out += field_bytes(5, field_bytes(1, "axis") + field_varint(3, axis) + field_varint(20, ATTR_INT))
    return out


def model(name, nodes, initializers, inputs, outputs):
    graph = b"".join(field_bytes(1, n) for n in nodes)
    graph += field_bytes(2, name)
    graph += b"".join(field_bytes(5, t) for t in initializers)
    graph += b"".join(field_bytes(11, v) for v in inputs)
    graph += b"".join(field_bytes(12, v) for v in outputs)
    opset = field_bytes(1, "") + field_varint(2, 13)
    return field_varint(1, 8) + field_bytes(2, "quorval-tests") + field_bytes(7, graph) + field_bytes(8, opset)


def vad_graph(name, input_names=("input", "state", "sr"), output_names=("output", "stateN"), probability="sum",
              state="step"):
    x, h, sr = input_names
    prob, h_next = output_names
    initializers = [
        tensor("first", INT64, [1], [0]),
        tensor("zero", INT64, [], [0]),
        tensor("step", FLOAT, [], [0.125]),
        tensor("nan", FLOAT, [1, 1], [float("nan")]),
        tensor("short_state", FLOAT, [255], [9.0] * 255),
    ]
    nodes = [
        node("Gather", [x, "first"], ["x0"], "x0", axis=1),
        node("Gather", [h, "zero"], ["h0"], "h0", axis=0),
        node("Gather", ["h0", "first"], ["h00"], "h00", axis=1),
    ]
    if probability == "sum":
        nodes.append(node("Add", ["x0", "h00"], [prob], "probability"))
    else:
        nodes.append(node("Add", ["x0", "nan"], [prob], "probability"))
    if state == "step":
        nodes.append(node("Add", [h, "step"], [h_next], "next_state"))
        state_dims = [2, 1, 128]
    else:
        nodes.append(node("Identity", ["short_state"], [h_next], "next_state"))
        state_dims = [255]
    inputs = [value_info(x, FLOAT, [1, 576]), value_info(h, FLOAT, [2, 1, 128]), value_info(sr, INT64, [])]  # A scalar, as in the real model.
    outputs = [value_info(prob, FLOAT, [1, 1]), value_info(h_next, FLOAT, state_dims)]
    return model(name, nodes, initializers, inputs, outputs)


GRAPHS = {
    "vad_echo.onnx": vad_graph("echo"),
    "vad_renamed_inputs.onnx": vad_graph("renamed_inputs", input_names=("x", "h", "sr")),
    "vad_renamed_outputs.onnx": vad_graph("renamed_outputs", output_names=("prob", "hn")),
    "vad_nan.onnx": vad_graph("nan", probability="nan"),
    "vad_short_state.onnx": vad_graph("short_state", state="short"),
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
