#!/usr/bin/python3
# Reads a JSON list of documents (each as hexadecimal bytes) on standard input and prints one
# JSON line per document: {"value": ...} as the reference loader's safe_load reads it, or
# {"error": "..."} when it refuses the document. Run with Debian's /usr/bin/python3.
import json
import math
import sys

import yaml


def plain(v):
    if isinstance(v, bool) or v is None or isinstance(v, int):
        return v
    if isinstance(v, float):
        if math.isnan(v):
            return {"$float": "nan"}
        if math.isinf(v):
            return {"$float": "inf" if v > 0 else "-inf"}
        return v
    if isinstance(v, str):
        try:
            v.encode("utf-8")
        except UnicodeEncodeError:
            return {"$bad": repr(v)}
        return v
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {key_text(k): plain(x) for k, x in v.items()}
    return {"$other": repr(v)}


def key_text(k):
    if isinstance(k, str):
        return k
    if isinstance(k, float) and (math.isnan(k) or math.isinf(k)):
        return repr(k)
    return json.dumps(k)


def main():
    for doc in json.load(sys.stdin):
        try:
            out = {"value": plain(yaml.safe_load(bytes.fromhex(doc)))}
        except Exception as e:  # the loader's own errors and the constructors' alike
            out = {"error": type(e).__name__ + ": " + str(e).replace("\n", " ")}
        print(json.dumps(out, ensure_ascii=True))


main()
