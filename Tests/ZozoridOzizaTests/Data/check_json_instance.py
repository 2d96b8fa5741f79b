"""Checks one JSON instance against one JSON Schema (Draft 2020-12) with an independent validator.

Usage: check_json_instance.py schema.json instance.json
Prints every violation and exits non-zero when there is one.
"""
import json
import sys

from jsonschema import Draft202012Validator

schema = json.load(open(sys.argv[1]))
instance = json.load(open(sys.argv[2]))
Draft202012Validator.check_schema(schema)
errors = sorted(Draft202012Validator(schema).iter_errors(instance), key=lambda error: error.message)
for error in errors:
    print(error.message)
sys.exit(1 if errors else 0)
