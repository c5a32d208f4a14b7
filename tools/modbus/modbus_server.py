#!/usr/bin/python3
"""MODBUS TCP server for tests: one block of holding registers behind a real pymodbus
stack (pymodbus 3.0). Prints "ready" on stdout once it listens.

  /usr/bin/python3 modbus_server.py --host 127.0.0.1 --port 502 \
      --registers "0=0,1=20,2=300" [--json FILE] [--size N]

Registers not given are 0. The block holds addresses 0..size-1 (default: the highest
address given + 1), so a read past it is answered with exception 2.
"""
import argparse
import asyncio
import json
import logging
import signal
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer


def parse_registers(text):
    values = {}
    for item in filter(None, (part.strip() for part in text.split(","))):
        address, _, value = item.partition("=")
        values[int(address, 0)] = int(value, 0)
    return values


def load_json(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if isinstance(data, list):
        return dict(enumerate(data))
    return {int(k, 0): int(v) for k, v in data.items()}


async def serve(host, port, block):
    store = ModbusSlaveContext(hr=block, zero_mode=True)
    context = ModbusServerContext(slaves=store, single=True)
    server = ModbusTcpServer(context, address=(host, port), allow_reuse_address=True)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    print("ready", flush=True)
    await task


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=502)
    parser.add_argument("--registers", default="", help='"address=value,..." (decimal or 0x..)')
    parser.add_argument("--json", help='file with {"address": value, ...} or a list of values')
    parser.add_argument("--size", type=int, help="number of registers in the block")
    parser.add_argument("--verbose", action="store_true", help="show pymodbus's own log")
    args = parser.parse_args()

    values = {}
    if args.json:
        values.update(load_json(args.json))
    values.update(parse_registers(args.registers))
    for address, value in values.items():
        if not 0 <= address <= 0xFFFF or not 0 <= value <= 0xFFFF:
            parser.error(f"register {address}={value} out of range (0..65535)")
    size = args.size if args.size is not None else (max(values) + 1 if values else 1)
    if size < 1 or size > 0x10000:
        parser.error(f"--size {size} out of range (1..65536)")
    block = ModbusSequentialDataBlock(0, [values.get(a, 0) for a in range(size)])

    # pymodbus logs every closed connection and exception answer as an error: only noise here.
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.CRITICAL)
    logging.getLogger("pymodbus").setLevel(logging.DEBUG if args.verbose else logging.CRITICAL)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        asyncio.run(serve(args.host, args.port, block))
    except (KeyboardInterrupt, SystemExit):
        pass
    except OSError as exc:
        print(f"modbus_server: cannot listen on {args.host}:{args.port}: {exc}", file=sys.stderr, flush=True)
        sys.exit(2)


if __name__ == "__main__":
    main()
