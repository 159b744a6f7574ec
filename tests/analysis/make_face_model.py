#!/usr/bin/python3
"""Writes a small face-detector ONNX graph whose two outputs are fixed tables.

usage: make_face_model.py OUT.onnx SPEC.json

SPEC: {"scores": [[bg, face], ...], "boxes": [[x1, y1, x2, y2], ...],
       "score_weights": optional 3 x (2N) matrix,   # scores += channel means @ W
       "boxes_first": optional bool,                 # box nodes placed first in the graph
       "input_shape": optional [1, 3, h, w],         # declared input
       "extra_output": optional bool,                # a third output after the two
       "input_reshape": optional shape,              # the input is reshaped to it first
       "scores_only": optional bool}                 # one output only
Each output is GlobalAveragePool(input) -> Flatten -> Gemm(W, table) -> Reshape,
so it is the table (plus, for the scores, the weighted mean of each
normalised colour plane of the input).
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def branch(name, table, width, weights):
    table = np.asarray(table, dtype=np.float32).reshape(-1, width)
    n = table.shape[0]
    w = np.zeros((n * width, 3), dtype=np.float32) if weights is None else np.asarray(weights, dtype=np.float32).T
    inits = [
        numpy_helper.from_array(w, name + "_w"),
        numpy_helper.from_array(table.reshape(-1), name + "_c"),
        numpy_helper.from_array(np.array([1, n, width], dtype=np.int64), name + "_shape"),
    ]
    nodes = [
        helper.make_node("Gemm", ["flat", name + "_w", name + "_c"], [name + "_flat"], transB=1),
        helper.make_node("Reshape", [name + "_flat", name + "_shape"], [name]),
    ]
    out = helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, n, width])
    return nodes, inits, out


def build(spec):
    shape = spec.get("input_shape", [1, 3, 240, 320])
    x = helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)
    head = []
    first = "input"
    extra_inits = []
    if "input_reshape" in spec:  # fails at run time unless the input has that many values
        extra_inits.append(numpy_helper.from_array(np.array(spec["input_reshape"], dtype=np.int64), "in_shape"))
        head.append(helper.make_node("Reshape", ["input", "in_shape"], ["reshaped"]))
        first = "reshaped"
    head += [
        helper.make_node("GlobalAveragePool", [first], ["pooled"]),
        helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
    ]
    sn, si, so = branch("scores", spec["scores"], 2, spec.get("score_weights"))
    bn, bi, bo = branch("boxes", spec["boxes"], 4, None)
    nodes = head + (bn + sn if spec.get("boxes_first") else sn + bn)
    outputs = [so] if spec.get("scores_only") else [so, bo]
    if spec.get("scores_only"):
        nodes = [n for n in nodes if not n.output[0].startswith("boxes")]
    inits = extra_inits + si + (bi if not spec.get("scores_only") else [])
    if spec.get("extra_output"):
        en, ei, eo = branch("extra", [[0.0, 0.0]], 2, None)
        nodes += en
        inits += ei
        outputs.append(eo)
    graph = helper.make_graph(nodes, "face_detector_fixture", [x], outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model


def main():
    out, spec_path = sys.argv[1], sys.argv[2]
    with open(spec_path) as f:
        spec = json.load(f)
    onnx.save(build(spec), out)


if __name__ == "__main__":
    main()
