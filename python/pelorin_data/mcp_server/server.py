"""The MCP handlers: tools/list, tools/call, resources/list and resources/read over the tools of ``tools``."""

from __future__ import annotations

import functools
import json

from pelorin_data._errors import one_line, one_line_text
from pelorin_data.mcp_server.calls import Call
from pelorin_data.mcp_server.prompts import PROMPTS, prompt_text
from pelorin_data.mcp_server.settings import SERVER_NAME, ToolError
from pelorin_data.mcp_server.tools import ServerState, validation_error

CATALOG_URI = "pelorin://catalog"
CHANNEL_URI = "pelorin://channels/{source}"


def build_server(state: ServerState):
    import anyio
    from mcp import types
    from mcp.server.lowlevel import Server

    from pelorin_data import __version__
    from pelorin_data.capabilities import catalog_as_dict, describe_channel

    def error_result(text: str):
        return types.CallToolResult(content=[types.TextContent(type="text", text=one_line_text(text))],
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

    async def call_tool(ctx, params):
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
        if load and not slots:
            slots.append(anyio.Semaphore(state.max_loads))
        try:
            if load:
                if slots[0].value == 0:
                    call.log("queued", f"max_loads={state.max_loads}")
                await slots[0].acquire()
            # A load's slot is free again when its thread is done, not when a cancelled call stops waiting.
            structured, text = await call.run(tool.run, arguments, call.progress,
                                              on_end=slots[0].release if load else None)
        except Exception as exc:  # every failure is the agent's tool result; the server keeps serving
            call.log("failed", f"error={type(exc).__name__}")
            return error_result(one_line(exc))
        except BaseException:
            call.log("cancelled")
            raise
        rows = structured.get("row_count") if isinstance(structured, dict) else None
        call.log("ok", "" if rows is None else f"rows={rows}")
        return types.CallToolResult(content=[types.TextContent(type="text", text=text)],
                                    structured_content=structured)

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
            mime_type="application/json")])

    async def read_resource(ctx, params):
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
