"""The MCP handlers: tools/list, tools/call, resources/list and resources/read over the tools of ``tools``."""

from __future__ import annotations

import base64
import functools
import json
import urllib.parse

from pelorin_data._errors import one_line, one_line_text
from pelorin_data.mcp_server.calls import Call
from pelorin_data.mcp_server.prompts import PROMPTS, prompt_text
from pelorin_data.mcp_server.results import PageTooLarge
from pelorin_data.mcp_server.settings import SERVER_NAME, ToolError
from pelorin_data.mcp_server.tools import (
    PAGE_OFFSET, RESULT_FORMAT, WHOLE_FORMATS, ServerState, validation_error, whole_frame,
)

CATALOG_URI = "pelorin://catalog"
CHANNEL_URI = "pelorin://channels/{source}"
RESULTS_PREFIX = "pelorin://results/"
RESULTS_URI = RESULTS_PREFIX + "{tool}.{format}{?arguments}"


def whole_uri(name: str, arguments, fmt: str) -> str:
    """The address of the whole frame of ``name`` called with ``arguments`` (less the page's own), as ``fmt``."""
    kept = {k: v for k, v in arguments.items() if k not in (PAGE_OFFSET, RESULT_FORMAT)}
    query = urllib.parse.quote(json.dumps(kept, ensure_ascii=False, separators=(",", ":")), safe="")
    return f"{RESULTS_PREFIX}{name}.{fmt}?arguments={query}"


def parse_whole_uri(uri: str):
    """``(tool, format, arguments)`` of a whole-frame address; arguments None when they are not JSON."""
    path, _, query = uri[len(RESULTS_PREFIX):].partition("?")
    name, _, fmt = path.rpartition(".")
    texts = urllib.parse.parse_qs(query, keep_blank_values=True).get("arguments")
    if not texts:
        return name, fmt, {} if not query else None
    try:
        arguments = json.loads(texts[0])
    except ValueError:
        arguments = None
    return name, fmt, arguments if len(texts) == 1 else None


def build_server(state: ServerState):
    import anyio
    from mcp import types
    from mcp.server.lowlevel import Server

    from pelorin_data import __version__
    from pelorin_data.capabilities import catalog_as_dict, describe_channel

    def error_result(text: str, links=()):
        return types.CallToolResult(content=[types.TextContent(type="text", text=one_line_text(text)), *links],
                                    is_error=True)

    async def list_tools(ctx, params):
        return types.ListToolsResult(tools=[
            types.Tool(name=t.name, title=t.title or None, description=t.description, input_schema=t.schema,
                       output_schema=t.output_schema,
                       annotations=types.ToolAnnotations(title=t.title or None, read_only_hint=True,
                                                         destructive_hint=False, idempotent_hint=True,
                                                         open_world_hint=t.open_world))
            for t in state.tools.values()
        ])

    slots: list = []  # the semaphore of --max-loads, made on first use inside the event loop

    async def run_call(call: Call, load: bool, body, *args):
        """``body(*args)`` in its worker thread; a load first waits for one of the --max-loads slots."""
        if load and not slots:
            slots.append(anyio.Semaphore(state.max_loads))
        if load:
            if slots[0].value == 0:
                call.log("queued", f"max_loads={state.max_loads}")
            await slots[0].acquire()
        # A load's slot is free again when its thread is done, not when a cancelled call stops waiting.
        return await call.run(body, *args, on_end=slots[0].release if load else None, release=load)

    def whole_links(name: str, arguments):
        """Links to the whole frame of a call, as CSV and as Parquet, for a result too big for one page."""
        return [types.ResourceLink(type="resource_link", uri=whole_uri(name, arguments, fmt),
                                   name=f"{name}.{fmt}", mime_type=mime,
                                   description=f"Every row of this result as {fmt} (the call runs again)")
                for fmt, mime in WHOLE_FORMATS.items()]

    async def call_tool(ctx, params):
        session = getattr(getattr(ctx, "request", None), "headers", {}).get("mcp-session-id")
        if session is not None:  # an HTTP session that calls a tool keeps the long idle time
            state.used_sessions.add(session)
        tool = state.tools.get(params.name)
        load = tool is not None and tool.load
        call = Call(params.name, ctx.session.report_progress, state.max_load_files if load else None)
        if tool is None:
            call.log("refused", "error=unknown tool")
            # The name is the agent's text: error_result shows its control characters escaped, on one line.
            return error_result(f"Unknown tool `{params.name}`. Available: {', '.join(state.tools)}")
        arguments = params.arguments or {}
        problem = validation_error(tool, arguments)
        if problem is not None:
            call.log("refused", "error=invalid arguments")
            return error_result(problem)
        try:
            structured, text = await run_call(call, load, tool.run, arguments, call.progress)
        except PageTooLarge as exc:
            call.log("failed", f"error={type(exc).__name__}")
            return error_result(one_line(exc), whole_links(params.name, arguments))
        except Exception as exc:  # every failure is the agent's tool result; the server keeps serving
            call.log("failed", f"error={type(exc).__name__}")
            return error_result(one_line(exc))
        except BaseException:
            call.log("cancelled")
            raise
        rows = structured.get("row_count") if isinstance(structured, dict) else None
        call.log("ok", "" if rows is None else f"rows={rows}")
        content = [types.TextContent(type="text", text=text)]
        if load and isinstance(structured, dict) and structured.get("truncated"):
            content += whole_links(params.name, arguments)
        return types.CallToolResult(content=content, structured_content=structured)

    async def read_whole(uri: str):
        """The whole frame behind a ``pelorin://results/...`` link: the call run again, its every row."""
        from mcp.shared.exceptions import MCPError

        name, fmt, arguments = parse_whole_uri(uri)
        tool = state.tools.get(name)
        if tool is None or not tool.load or fmt not in WHOLE_FORMATS:
            raise MCPError(code=types.INVALID_PARAMS, message=one_line_text(
                f"Unknown resource {uri}; resources/list and resources/templates/list name them"))
        if not isinstance(arguments, dict):
            raise MCPError(code=types.INVALID_PARAMS, message=one_line_text(
                f"Resource {RESULTS_PREFIX}{name}.{fmt}: arguments must be a JSON object "
                f"of the arguments of {name}"))
        problem = validation_error(tool, arguments)
        if problem is not None:
            raise MCPError(code=types.INVALID_PARAMS, message=problem)
        source, _, operation = name.partition("__")
        call = Call(f"{name}.{fmt}", None, state.max_load_files)
        try:
            data = await run_call(call, True, whole_frame, state, source, operation, arguments, fmt, call.progress)
        except Exception as exc:
            call.log("failed", f"error={type(exc).__name__}")
            raise MCPError(code=types.INVALID_PARAMS, message=one_line(exc)) from None
        except BaseException:
            call.log("cancelled")
            raise
        call.log("ok", f"bytes={len(data)}")
        if fmt == "csv":
            return types.TextResourceContents(uri=uri, mime_type=WHOLE_FORMATS[fmt], text=data.decode("utf-8"))
        return types.BlobResourceContents(uri=uri, mime_type=WHOLE_FORMATS[fmt],
                                          blob=base64.b64encode(data).decode("ascii"))

    resources = {CATALOG_URI: ("catalog", "The whole channel catalog with its output contract", catalog_as_dict)}
    for source in state.status:
        resources[CHANNEL_URI.format(source=source)] = (
            f"channel {source}", f"Full description of channel {source}", functools.partial(describe_channel, source))

    async def list_resources(ctx, params):
        return types.ListResourcesResult(resources=[
            types.Resource(uri=uri, name=name, description=text, mime_type="application/json")
            for uri, (name, text, _) in resources.items()
        ])

    async def list_resource_templates(ctx, params):
        # The channel descriptions are also listed one by one; the template lets a client build the address.
        return types.ListResourceTemplatesResult(resource_templates=[types.ResourceTemplate(
            uri_template=CHANNEL_URI, name="channel",
            description=f"Full description of one channel; source is one of {', '.join(state.status)}",
            mime_type="application/json"), types.ResourceTemplate(
            uri_template=RESULTS_URI, name="whole result",
            description="Every row of an operation's frame, as csv or parquet: the call run again with arguments "
                        "(a JSON object of the tool's arguments); results too big for one page link to it")])

    async def read_resource(ctx, params):
        if str(params.uri).startswith(RESULTS_PREFIX):
            return types.ReadResourceResult(contents=[await read_whole(str(params.uri))])
        entry = resources.get(str(params.uri))
        if entry is None:
            from mcp.shared.exceptions import MCPError

            raise MCPError(code=types.INVALID_PARAMS, message=one_line_text(
                f"Unknown resource {params.uri}; resources/list and resources/templates/list name them"))
        text = json.dumps(entry[2](), ensure_ascii=False, indent=1)
        return types.ReadResourceResult(contents=[
            types.TextResourceContents(uri=str(params.uri), mime_type="application/json", text=text)])

    async def list_prompts(ctx, params):
        return types.ListPromptsResult(prompts=[
            types.Prompt(name=p.name, title=p.title, description=p.description, arguments=[
                types.PromptArgument(name=n, description=d, required=r) for n, d, r in p.arguments])
            for p in PROMPTS.values()
        ])

    async def get_prompt(ctx, params):
        try:
            prompt, text = prompt_text(params.name, params.arguments)
        except ToolError as exc:
            from mcp.shared.exceptions import MCPError

            raise MCPError(code=types.INVALID_PARAMS, message=one_line(exc)) from None
        return types.GetPromptResult(description=prompt.description, messages=[
            types.PromptMessage(role="user", content=types.TextContent(type="text", text=text))])

    return Server(
        SERVER_NAME, version=__version__,
        instructions="Market data channels. Call list_channels, then describe_channel for the parameters; "
                     "localcsv__list_tickers shows the local tickers and their dates. The prompts find_channel "
                     "and fetch_history walk through both.",
        on_list_tools=list_tools, on_call_tool=call_tool,
        on_list_resources=list_resources, on_list_resource_templates=list_resource_templates,
        on_read_resource=read_resource, on_list_prompts=list_prompts, on_get_prompt=get_prompt,
    )
