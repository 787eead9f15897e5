#!/usr/bin/python3
"""Writes an image encoder with the cost of a real one: about 22 GFLOP per
image, for the embedding run benchmark (made at bench time, never kept).

Input and output are those of the tiny 768-dimension model (pixel_values
[N, 3, 16, 16] -> embedding [N, 768]); in between, the picture's 768 values
are spread over 256 rows and go through 73 layers of a 768 x 768 matrix
product and tanh (2 x 256 x 768 x 768 x 73 = 22.0 GFLOP). One weight serves
every layer, so the file stays small.

Usage: make_heavy_model.py OUTPUT.onnx
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ROWS = 256
DIM = 768
LAYERS = 73


def const(name, array):
    return helper.make_node("Constant", [], [name], name=name,
                            value=numpy_helper.from_array(np.asarray(array), name=name + "_value"))


def main():
    random = np.random.default_rng(7)
    weight = (random.standard_normal((DIM, DIM)) / np.sqrt(DIM)).astype(np.float32)
    spread = random.uniform(0.5, 1.5, (1, ROWS, 1)).astype(np.float32)
    nodes = [
        const("row_shape", np.array([-1, 1, DIM], dtype=np.int64)),
        helper.make_node("Reshape", ["pixel_values", "row_shape"], ["flat"], name="flat"),
        const("spread", spread),
        helper.make_node("Mul", ["flat", "spread"], ["h0"], name="rows"),
        const("weight", weight),
    ]
    for layer in range(LAYERS):
        nodes.append(helper.make_node("MatMul", [f"h{layer}", "weight"], [f"m{layer}"], name=f"m{layer}"))
        nodes.append(helper.make_node("Tanh", [f"m{layer}"], [f"h{layer + 1}"], name=f"t{layer}"))
    nodes.append(helper.make_node("ReduceMean", [f"h{LAYERS}"], ["embedding"], name="embedding", axes=[1],
                                  keepdims=0))
    graph = helper.make_graph(
        nodes, "heavy_image_encoder",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["N", 3, 16, 16])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", DIM])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model, full_check=True)
    with open(sys.argv[1], "wb") as out:
        out.write(model.SerializeToString())


if __name__ == "__main__":
    main()
