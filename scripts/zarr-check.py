#!/usr/bin/python3
"""Checks a Zarr store written by frameburst --zarr with the reference readers.

    python3 scripts/zarr-check.py STORE [--expect-npy FILE.npy]

- STORE/.zattrs validates against the NGFF 0.4 image schema kept beside the project
  (<this script's directory>/../../shared/schemas/ngff-0.4/image.schema), and its dataset's scale
  has one value per axis;
- zarr-python opens the image's array (zarr.open_group(STORE, mode='r')['0']): 16-bit unsigned
  samples, three dimensions; with --expect-npy, it holds exactly the array of FILE.npy;
- dask reads the same array (dask.array.from_zarr(STORE, component='0')) and finds the same
  values.

One line per check, "ok" or "FAIL"; the status is 0 when every check passes, 1 otherwise.
zarr, numcodecs, dask and jsonschema come from Debian's packages (python3-zarr python3-numcodecs
python3-dask python3-jsonschema), which belong to the system's Python, /usr/bin/python3.
"""

import argparse
import json
import os
import sys
import warnings

SCHEMA = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                       "shared", "schemas", "ngff-0.4", "image.schema"))

failures = 0


def report(check, ok, detail=""):
    global failures
    if not ok:
        failures += 1
    print(f"{'ok' if ok else 'FAIL'} {check}{': ' + detail if detail else ''}")


def missing(module, error):
    return (f"cannot import {module} ({error}) in {sys.executable}; Debian's packages are for "
            "/usr/bin/python3")


def schema_refs(node):
    """Every $ref in a schema."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref" and isinstance(value, str):
                yield value
            else:
                yield from schema_refs(value)
    elif isinstance(node, list):
        for value in node:
            yield from schema_refs(value)


def check_attributes(store):
    try:
        import jsonschema
    except ImportError as error:
        report("ngff schema", False, missing("jsonschema", error))
        return
    try:
        with open(os.path.join(store, ".zattrs"), encoding="utf-8") as f:
            attributes = json.load(f)
        with open(SCHEMA, encoding="utf-8") as f:
            schema = json.load(f)
    except (OSError, ValueError) as error:
        report("ngff schema", False, str(error))
        return
    # The schema's references are resolved from the schemas in its own directory, never fetched.
    directory = os.path.dirname(SCHEMA)
    known = {}
    for name in os.listdir(directory):
        if name.endswith((".schema", ".json")):
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                other = json.load(f)
            if isinstance(other, dict) and "$id" in other:
                known[other["$id"]] = other
    base = schema.get("$id", "")
    outside = sorted({ref for ref in schema_refs(schema)
                      if not ref.startswith("#") and ref.split("#")[0] not in known
                      and ref.split("#")[0] != base})
    if outside:
        report("ngff schema", False,
               f"{SCHEMA} refers to schemas not in {directory}: {', '.join(outside)}")
        return

    def refuse(uri):
        raise LookupError(f"schema {uri} is not in {directory}")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver.from_schema(schema, store=known,
                                                      handlers={"http": refuse, "https": refuse})
        validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
        errors = sorted(validator.iter_errors(attributes), key=lambda e: list(e.path))
    report("ngff schema", not errors,
           "; ".join(f"{'/'.join(map(str, e.path)) or '(top)'}: {e.message}" for e in errors)
           or os.path.normpath(SCHEMA))
    if errors:
        return
    # What the schema leaves to the text: the scale of every dataset has one value per axis.
    bad = [f"{image.get('name', i)}/{dataset['path']}"
           for i, image in enumerate(attributes["multiscales"])
           for dataset in image["datasets"]
           for transformation in dataset["coordinateTransformations"]
           if transformation["type"] == "scale"
           and len(transformation["scale"]) != len(image["axes"])]
    report("ngff scale per axis", not bad, ", ".join(bad))


def main():
    parser = argparse.ArgumentParser(description="Checks a store written by frameburst --zarr.")
    parser.add_argument("store")
    parser.add_argument("--expect-npy", metavar="FILE.npy",
                        help="the array the store must hold, exactly")
    args = parser.parse_args()

    check_attributes(args.store)

    try:
        import numpy
        import zarr
    except ImportError as error:
        report("zarr", False, missing("zarr", error))
        return 1
    expected = None
    if args.expect_npy is not None:
        try:
            expected = numpy.load(args.expect_npy)
        except (OSError, ValueError) as error:
            report("expected array", False, str(error))

    def compare(check, values):
        if expected is None:
            return
        if values.shape != expected.shape or values.dtype != expected.dtype:
            report(check, False, f"{values.dtype}{values.shape}, {args.expect_npy} holds "
                   f"{expected.dtype}{expected.shape}")
            return
        differ = numpy.argwhere(values != expected)
        report(check, len(differ) == 0, "" if len(differ) == 0 else
               f"{len(differ)} samples differ from {args.expect_npy}, the first at "
               f"{tuple(int(i) for i in differ[0])}")

    # Whatever a damaged store makes zarr or dask raise is a failed check.
    values = None
    try:
        array = zarr.open_group(args.store, mode="r")["0"]
        report("zarr opens", True,
               f"shape {array.shape}, chunks {array.chunks}, compressor {array.compressor}")
        report("zarr dtype uint16", array.dtype == numpy.dtype("uint16"), str(array.dtype))
        report("zarr ndim 3", array.ndim == 3, str(array.ndim))
        try:
            values = array[...]
            compare("zarr values", values)
        except Exception as error:
            report("zarr reads", False, f"{type(error).__name__}: {error}")
    except Exception as error:
        report("zarr opens", False, f"{type(error).__name__}: {error}")

    try:
        import dask.array
    except ImportError as error:
        report("dask", False, missing("dask.array", error))
        return 1
    try:
        read = dask.array.from_zarr(args.store, component="0").compute()
        if expected is not None:
            compare("dask values", read)
        else:
            same = values is not None and numpy.array_equal(read, values)
            report("dask values as zarr's", same)
    except Exception as error:
        report("dask reads", False, f"{type(error).__name__}: {error}")

    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
