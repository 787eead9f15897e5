#!/usr/bin/python3
"""Writes the tiny colour models that the tests load in place of real encoders.

Every model folder under tests/fixtures/models is a complete profile folder
(manifest, preprocessing settings, tokenizer definition, image and text
encoders), so a test can install it under any profile id. The encoders know
one thing: colour. The image encoder averages the (normalised) pixels of the
picture, undoes the normalisation, and scores the mean colour against the eight
corners of the RGB cube; the text encoder sums, over the tokens of the query,
table rows that hold exactly what the image encoder gives for a flat picture of
the colour a word names. So "red" lands next to a flat red picture, far from
green and blue ones, and a query without colour words is the zero vector.

The output is byte-for-byte reproducible: fixed IR version and opset, fixed
producer, no timestamps, values rounded before they are stored. The embedding
tests run this script into a temporary folder and compare the bytes with the
committed files.

Usage: /usr/bin/python3 tools/make_tiny_models.py [--out FOLDER]
"""

import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

IR_VERSION = 8
OPSET = 17
PRODUCER = "quorvel-tools"
PRODUCER_VERSION = "1"

IMAGE_WIDTH = 16
IMAGE_HEIGHT = 16
IMAGE_MEAN = [0.48145466, 0.4578275, 0.40821073]
IMAGE_STD = [0.26862954, 0.26130258, 0.27577711]
RESCALE_FACTOR = 0.00392156862745098
MAX_LENGTH = 16

# Sharpness of the colour scores: neighbouring corners of the cube (red and
# yellow, squared distance 1) get weights e^-4 apart, opposite ones far less.
SHARPNESS = 4.0

# The eight corners of the RGB cube, in embedding order.
PROTOTYPES = [
    ("red", (1.0, 0.0, 0.0)),
    ("green", (0.0, 1.0, 0.0)),
    ("blue", (0.0, 0.0, 1.0)),
    ("yellow", (1.0, 1.0, 0.0)),
    ("cyan", (0.0, 1.0, 1.0)),
    ("magenta", (1.0, 0.0, 1.0)),
    ("white", (1.0, 1.0, 1.0)),
    ("black", (0.0, 0.0, 0.0)),
]
COLOUR_COUNT = len(PROTOTYPES)

# Colour words of the vocabulary and the 8-bit colour of the flat picture each
# one stands for.
COLOUR_WORDS = [
    ("red", (255, 0, 0)),
    ("green", (0, 255, 0)),
    ("blue", (0, 0, 255)),
    ("yellow", (255, 255, 0)),
    ("cyan", (0, 255, 255)),
    ("magenta", (255, 0, 255)),
    ("white", (255, 255, 255)),
    ("black", (0, 0, 0)),
    ("orange", (255, 128, 0)),
    ("purple", (128, 0, 128)),
    ("grey", (128, 128, 128)),
    ("gray", (128, 128, 128)),
]
# Words the tokenizer knows that carry no colour (their rows are zero).
PLAIN_WORDS = ["chair", "sofa", "table", "lamp", "rug", "oak", "marble", "tile",
               "wall", "floor", "kitchen", "bathroom", "and", "with"]
# Special tokens, first in the vocabulary. "<pad>" is deliberately not id 0.
UNK, PAD, EOS = "<unk>", "<pad>", "</s>"
SPECIAL_TOKENS = [UNK, PAD, EOS]


def vocabulary():
    words = SPECIAL_TOKENS + [w for w, _ in COLOUR_WORDS] + PLAIN_WORDS
    return {word: index for index, word in enumerate(words)}


def colour_scores(rgb):
    """What the image encoder computes from a mean colour in [0, 1]: softmax of
    the negative scaled squared distances to the cube corners (float32)."""
    rgb = np.asarray(rgb, dtype=np.float32)
    corners = np.array([c for _, c in PROTOTYPES], dtype=np.float32)
    distances = ((rgb[None, :] - corners) ** 2).sum(axis=1)
    logits = (-SHARPNESS * distances).astype(np.float32)
    weights = np.exp(logits - logits.max())
    return (weights / weights.sum()).astype(np.float32)


def flat_picture_scores(rgb8):
    """The image encoder's output for a flat picture of an 8-bit colour, with
    the preprocessing of the runner (rescale, then normalise)."""
    v = np.asarray(rgb8, dtype=np.float32)
    mean = np.asarray(IMAGE_MEAN, dtype=np.float32)
    std = np.asarray(IMAGE_STD, dtype=np.float32)
    normalised = (v * np.float32(RESCALE_FACTOR) - mean) / std
    return colour_scores(normalised * std + mean)


def token_table():
    vocab = vocabulary()
    table = np.zeros((len(vocab), COLOUR_COUNT), dtype=np.float32)
    for word, rgb8 in COLOUR_WORDS:
        table[vocab[word]] = flat_picture_scores(rgb8)
    # Rounded so that the stored bytes do not hang on the last bit of exp().
    return np.round(table, 6).astype(np.float32)


def const(name, array):
    return helper.make_node("Constant", [], [name], name=name,
                            value=numpy_helper.from_array(np.asarray(array), name=name + "_value"))


def pad_nodes(source, target, dim):
    """Zero-pads [N, COLOUR_COUNT] to [N, dim]; a plain copy when no padding is needed."""
    if dim == COLOUR_COUNT:
        return [helper.make_node("Identity", [source], [target], name=target)]
    return [
        const("pads", np.array([0, 0, 0, dim - COLOUR_COUNT], dtype=np.int64)),
        helper.make_node("Pad", [source, "pads"], [target], name=target, mode="constant"),
    ]


def output_shape_nodes(source, output_name, layout):
    """Shapes the final [N, dim] embedding as the variant asks."""
    if layout == "rows":
        return [helper.make_node("Identity", [source], [output_name], name=output_name)]
    if layout == "rank3":
        return [const("unsqueeze_axes", np.array([1], dtype=np.int64)),
                helper.make_node("Unsqueeze", [source, "unsqueeze_axes"], [output_name], name=output_name)]
    if layout == "flat":
        return [const("flat_shape", np.array([-1], dtype=np.int64)),
                helper.make_node("Reshape", [source, "flat_shape"], [output_name], name=output_name)]
    raise ValueError(layout)


def output_info(name, layout, dim):
    shapes = {"rows": ["N", dim], "rank3": ["N", 1, dim], "flat": ["F"]}
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shapes[layout])


def finish(graph, doc):
    model = helper.make_model(graph, producer_name=PRODUCER, producer_version=PRODUCER_VERSION,
                              opset_imports=[helper.make_opsetid("", OPSET)], doc_string=doc)
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model, full_check=True)
    return model.SerializeToString(deterministic=True)


def image_encoder(dim, output_name="embedding", layout="rows", leading_output=None):
    corners = np.array([c for _, c in PROTOTYPES], dtype=np.float32)
    nodes = [
        helper.make_node("ReduceMean", ["pixel_values"], ["mean_normalised"], name="mean_normalised",
                         axes=[2, 3], keepdims=0),
        const("image_std", np.array(IMAGE_STD, dtype=np.float32)),
        const("image_mean", np.array(IMAGE_MEAN, dtype=np.float32)),
        helper.make_node("Mul", ["mean_normalised", "image_std"], ["mean_scaled"], name="mean_scaled"),
        helper.make_node("Add", ["mean_scaled", "image_mean"], ["mean_colour"], name="mean_colour"),
        const("expand_axes", np.array([1], dtype=np.int64)),
        helper.make_node("Unsqueeze", ["mean_colour", "expand_axes"], ["mean_colour_3d"], name="mean_colour_3d"),
        const("corners", corners),
        helper.make_node("Sub", ["mean_colour_3d", "corners"], ["offsets"], name="offsets"),
        helper.make_node("Mul", ["offsets", "offsets"], ["squares"], name="squares"),
        const("sum_axes", np.array([2], dtype=np.int64)),
        helper.make_node("ReduceSum", ["squares", "sum_axes"], ["distances"], name="distances", keepdims=0),
        const("sharpness", np.array(-SHARPNESS, dtype=np.float32)),
        helper.make_node("Mul", ["distances", "sharpness"], ["logits"], name="logits"),
        helper.make_node("Softmax", ["logits"], ["scores"], name="scores", axis=-1),
    ]
    nodes += pad_nodes("scores", "padded", dim)
    nodes += output_shape_nodes("padded", output_name, layout)
    outputs = [output_info(output_name, layout, dim)]
    if leading_output:
        outputs.insert(0, helper.make_tensor_value_info("mean_colour", TensorProto.FLOAT, ["N", 3]))
    graph = helper.make_graph(
        nodes, "tiny_image_encoder",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["N", 3, "H", "W"])],
        outputs)
    return finish(graph, "Tiny colour image encoder for tests.")


def text_encoder(dim, output_name="embedding", layout="rows", leading_output=None):
    nodes = [
        const("token_table", token_table()),
        helper.make_node("Gather", ["token_table", "input_ids"], ["token_scores"], name="token_scores", axis=0),
        const("sum_axes", np.array([1], dtype=np.int64)),
        helper.make_node("ReduceSum", ["token_scores", "sum_axes"], ["scores"], name="scores", keepdims=0),
    ]
    nodes += pad_nodes("scores", "padded", dim)
    nodes += output_shape_nodes("padded", output_name, layout)
    outputs = [output_info(output_name, layout, dim)]
    if leading_output:
        outputs.insert(0, helper.make_tensor_value_info("token_scores", TensorProto.FLOAT,
                                                        ["N", "L", COLOUR_COUNT]))
    graph = helper.make_graph(
        nodes, "tiny_text_encoder",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["N", "L"])],
        outputs)
    return finish(graph, "Tiny colour text encoder for tests.")


def tokenizer_definition():
    vocab = vocabulary()
    added = [{"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for t in SPECIAL_TOKENS]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "Lowercase"},
        "pre_tokenizer": {"type": "Whitespace"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": EOS, "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": EOS, "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": EOS, "type_id": 1}}],
            "special_tokens": {EOS: {"id": EOS, "ids": [vocab[EOS]], "tokens": [EOS]}},
        },
        "decoder": None,
        "model": {"type": "WordLevel", "vocab": vocab, "unk_token": UNK},
    }


def preprocessor_config():
    return {
        "do_normalize": True,
        "do_rescale": True,
        "do_resize": True,
        "image_mean": IMAGE_MEAN,
        "image_std": IMAGE_STD,
        "resample": 2,
        "rescale_factor": RESCALE_FACTOR,
        "size": {"height": IMAGE_HEIGHT, "width": IMAGE_WIDTH},
    }


def model_manifest(name, dim):
    return {
        "name": name,
        "embedding_dim": dim,
        "image_encoder": {"input": "pixel_values"},
        "text_encoder": {"input": "input_ids", "max_length": MAX_LENGTH},
    }


def json_bytes(value):
    return (json.dumps(value, indent=2, ensure_ascii=True) + "\n").encode("ascii")


# Folder, embedding dimension, output name, output layout, leading extra output.
VARIANTS = [
    ("tiny-768", 768, "embedding", "rows", False),
    ("tiny-8", 8, "embedding", "rows", False),
    ("variants/two-outputs", 768, "embedding", "rows", True),
    ("variants/unnamed-output", 768, "pooled_output", "rows", False),
    ("variants/rank3-output", 768, "embedding", "rank3", False),
    ("variants/flat-output", 768, "embedding", "flat", False),
]


def readme():
    vocab = vocabulary()
    lines = [
        "# Tiny colour models",
        "",
        "Generated by tools/make_tiny_models.py; do not edit by hand. Each folder is a",
        f"complete profile folder: model_manifest.json (text_encoder.max_length {MAX_LENGTH}),",
        f"preprocessor_config.json ({IMAGE_WIDTH}x{IMAGE_HEIGHT}, CLIP mean/std), tokenizer.json",
        "(WordLevel, Lowercase, Whitespace, \"</s>\" appended, \"<pad>\" id 1),",
        "image_encoder.onnx (input pixel_values [N,3,H,W]) and text_encoder.onnx",
        "(input input_ids [N,L]).",
        "",
        "Embedding: dimensions 0-7 are softmax weights of the picture's mean colour",
        "against the cube corners " + ", ".join(n for n, _ in PROTOTYPES) + ";",
        "the rest are zero. A colour word's text embedding equals (to about 1e-6) the",
        "image embedding of a flat picture of its colour; other tokens add nothing, so",
        "a query without colour words gives the zero vector.",
        "",
        "Colour words (8-bit RGB): " + ", ".join(f"{w} {r},{g},{b}" for w, (r, g, b) in COLOUR_WORDS) + ".",
        "",
        "Token ids: " + ", ".join(f"{w} {i}" for w, i in vocab.items()) + ".",
        "",
        "| folder | dim | outputs |",
        "|---|---|---|",
    ]
    described = {
        "rows": "[N,{}]", "rank3": "[N,1,{}]", "flat": "[N*{}]",
    }
    for folder, dim, name, layout, leading in VARIANTS:
        shape = described[layout].format(dim)
        first = "mean_colour [N,3] / token_scores [N,L,8], then " if leading else ""
        lines.append(f"| {folder} | {dim} | {first}{name} {shape} |")
    return ("\n".join(lines) + "\n").encode("ascii")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def main():
    default_out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "models")
    parser = argparse.ArgumentParser(description="Write the tiny colour model fixtures.")
    parser.add_argument("--out", default=default_out, help="folder to write (default: tests/fixtures/models)")
    args = parser.parse_args()

    write(os.path.join(args.out, "README.md"), readme())
    for folder, dim, name, layout, leading in VARIANTS:
        base = os.path.join(args.out, folder)
        write(os.path.join(base, "model_manifest.json"), json_bytes(model_manifest(os.path.basename(folder), dim)))
        write(os.path.join(base, "preprocessor_config.json"), json_bytes(preprocessor_config()))
        write(os.path.join(base, "tokenizer.json"), json_bytes(tokenizer_definition()))
        write(os.path.join(base, "image_encoder.onnx"), image_encoder(dim, name, layout, leading))
        write(os.path.join(base, "text_encoder.onnx"), text_encoder(dim, name, layout, leading))
    return 0


if __name__ == "__main__":
    sys.exit(main())
