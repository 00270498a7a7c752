"""Each call's OpenTelemetry span and metrics, through both clients against the stand-in."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
from korvane_sdk import exceptions as ex
from korvane_sdk._otel import CAPTURE_CONTENT_ENV, _without_credentials
from opentelemetry.trace import SpanKind, StatusCode

PROMPT = "tell me about the weather in Lisbon"
CHAT_PATH = "/v1/chat/completions"


def traceparent_of(span):
    context = span.get_span_context()
    return f"00-{context.trace_id:032x}-{context.span_id:016x}-{int(context.trace_flags):02x}"


def field(value, name):
    return value[name] if isinstance(value, dict) else getattr(value, name)


def ask(client, model, **extra):
    return client.chat.completions.create(model=model, messages=[{"role": "user", "content": PROMPT}], **extra)


def test_chat_span_follows_the_gen_ai_conventions(client, emulator, telemetry, model):
    answer = ask(client, model, temperature=0.2, max_tokens=50, top_p=0.9)
    span = telemetry.only_span()
    assert span.name == f"chat {model}" and span.kind is SpanKind.CLIENT
    assert span.status.status_code is StatusCode.UNSET
    a = span.attributes
    assert a["gen_ai.operation.name"] == "chat"
    assert a["gen_ai.provider.name"] == "korvane"
    assert a["gen_ai.request.model"] == model
    parameters = ("gen_ai.request.temperature", "gen_ai.request.max_tokens", "gen_ai.request.top_p")
    assert [a[name] for name in parameters] == [0.2, 50, 0.9]
    assert a["gen_ai.response.id"] == answer.id and a["gen_ai.response.model"] == answer.model
    assert list(a["gen_ai.response.finish_reasons"]) == [c.finish_reason for c in answer.choices]
    assert a["gen_ai.usage.input_tokens"] == answer.usage.prompt_tokens
    assert a["gen_ai.usage.output_tokens"] == answer.usage.completion_tokens
    assert (a["server.address"], a["server.port"]) == (emulator.host, emulator.port)
    # The platform got the span's own context, so it can continue the trace.
    assert emulator.traceparents(CHAT_PATH) == [traceparent_of(span)]

    (duration,) = telemetry.points("gen_ai.client.operation.duration")
    assert duration.count == 1 and duration.attributes["gen_ai.request.model"] == model
    tokens = {p.attributes["gen_ai.token.type"]: p.sum for p in telemetry.points("gen_ai.client.token.usage")}
    assert tokens == {"input": answer.usage.prompt_tokens, "output": answer.usage.completion_tokens}


def test_call_inside_a_span_is_its_child(client, emulator, telemetry, model):
    with telemetry.tracer.start_as_current_span("handler") as outer:
        ask(client, model)
    chat = next(s for s in telemetry.finished() if s.name.startswith("chat"))
    assert chat.parent.span_id == outer.get_span_context().span_id
    assert chat.context.trace_id == outer.get_span_context().trace_id
    assert emulator.traceparents(CHAT_PATH) == [traceparent_of(chat)]


def test_admin_call_is_an_http_client_span(client, emulator, telemetry):
    client.tenants.list()
    span = telemetry.only_span()
    assert span.name == "GET" and span.kind is SpanKind.CLIENT
    a = span.attributes
    assert a["http.request.method"] == "GET"
    assert a["url.full"] == f"{emulator.url}/api/v1/tenants"
    assert a["http.response.status_code"] == 200
    assert (a["server.address"], a["server.port"]) == (emulator.host, emulator.port)
    assert "gen_ai.operation.name" not in a
    assert emulator.traceparents("/api/v1/tenants") == [traceparent_of(span)]
    # Only chat calls are gen_ai operations.
    assert telemetry.points("gen_ai.client.operation.duration") == []


@pytest.mark.parametrize(
    ("call", "error_type"),
    [
        (lambda client, model: client.tenants.get("no-such-tenant"), "404"),
        (lambda client, model: ask(client, "no-such-model"), "404"),
        (lambda client, model: list(ask(client, "no-such-model", stream=True)), "404"),
    ],
    ids=["admin", "chat", "stream"],
)
def test_failed_call_marks_its_span(client, telemetry, model, call, error_type):
    with pytest.raises(ex.KorvaneError):
        call(client, model)
    span = telemetry.only_span()
    assert span.status.status_code is StatusCode.ERROR
    assert span.attributes["error.type"] == error_type


def test_transport_failure_is_named_by_its_exception(new_client, telemetry):
    with new_client(api_key="k", api_url="http://127.0.0.1:9", timeout=2, max_retries=3) as client:
        with pytest.raises(ex.KorvaneError) as caught:
            client.tenants.list()
    span = telemetry.only_span()
    assert span.status.status_code is StatusCode.ERROR
    assert span.attributes["error.type"].endswith(type(caught.value).__name__)
    # max_retries counts every attempt: the two after the first are each recorded.
    assert span.attributes["http.request.resend_count"] == 2
    assert [e.name for e in span.events] == ["retry", "retry"]


def test_busy_answer_repeated_records_the_attempt(emulator, new_client, telemetry):
    emulator.inject_server_error(times=1, status=503)
    with new_client(
        api_key=emulator.admin_key, api_url=emulator.url, timeout=5, retry_on_busy=True, backoff_base=0.01
    ) as client:
        client.tenants.list()
    span = telemetry.only_span()
    assert span.status.status_code is StatusCode.UNSET
    assert span.attributes["http.response.status_code"] == 200
    assert span.attributes["http.request.resend_count"] == 1
    (event,) = span.events
    assert event.name == "retry" and event.attributes["http.response.status_code"] == 503
    # Every attempt carried the same span's context.
    assert emulator.traceparents("/api/v1/tenants") == [traceparent_of(span)] * 2


def test_stream_read_to_its_end(client, emulator, telemetry, model):
    chunks = list(ask(client, model, stream=True))
    span = telemetry.only_span()
    a = span.attributes
    assert span.name == f"chat {model}" and span.status.status_code is StatusCode.UNSET
    assert a["gen_ai.response.time_to_first_chunk"] >= 0
    assert "gen_ai.first_chunk" in [e.name for e in span.events]
    assert a["gen_ai.response.id"] == chunks[0].id
    assert list(a["gen_ai.response.finish_reasons"]) == [
        field(c, "finish_reason") for chunk in chunks for c in chunk.choices if field(c, "finish_reason")
    ]
    assert emulator.traceparents(CHAT_PATH) == [traceparent_of(span)]
    (first,) = telemetry.points("gen_ai.client.operation.time_to_first_chunk")
    assert first.count == 1


def test_stream_closed_early_ends_its_span(client, telemetry, model):
    stream = ask(client, model, stream=True, max_tokens=200)
    next(iter(stream))
    assert telemetry.finished() == []  # open while the stream is
    stream.close()
    span = telemetry.only_span()
    assert span.status.status_code is StatusCode.UNSET
    assert "gen_ai.response.time_to_first_chunk" in span.attributes
    closed = [e for e in span.events if e.name == "closed"]
    assert closed and closed[0].attributes["gen_ai.response.chunks_read"] == 1


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "stream"])
def test_message_text_only_when_opted_in(client, telemetry, model, monkeypatch, stream):
    def texts():
        span = telemetry.finished()[-1]
        return " ".join(str(v) for v in span.attributes.values())

    result = ask(client, model, stream=stream)
    if stream:
        result = list(result)
    assert PROMPT not in texts()
    assert "gen_ai.input.messages" not in telemetry.finished()[-1].attributes

    monkeypatch.setenv(CAPTURE_CONTENT_ENV, "true")
    result = ask(client, model, stream=stream)
    answer = "".join(field(field(c, "delta"), "content") or "" for k in result for c in k.choices) if stream else None
    span = telemetry.finished()[-1]
    assert json.loads(span.attributes["gen_ai.input.messages"]) == [{"role": "user", "content": PROMPT}]
    output = json.loads(span.attributes["gen_ai.output.messages"])
    expected = answer if stream else result.choices[0].message.content
    assert output[0]["content"] == expected and expected


@pytest.mark.parametrize(
    ("url", "shown", "host", "port"),
    [
        ("https://user:secret@api.example.com/v1/x?a=1", "https://api.example.com/v1/x?a=1", "api.example.com", 443),
        ("http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api", "127.0.0.1", 8080),
        ("http://token@[::1]:81/p", "http://[::1]:81/p", "::1", 81),
    ],
)
def test_urls_lose_their_credentials(url, shown, host, port):
    assert _without_credentials(url) == (shown, host, port)


NO_PROVIDER = textwrap.dedent(
    """
    import sys
    import opentelemetry.trace, opentelemetry.metrics  # imported, but no provider set
    from korvane_sdk.testing import LocalPlatform

    with LocalPlatform() as platform, platform.client(timeout=5) as client:
        model = client.list_models()[0].id
        client.chat.completions.create(model=model, messages=[{"role": "user", "content": "hi"}])
        list(client.chat.completions.create(model=model, messages=[{"role": "user", "content": "hi"}], stream=True))
        client.tenants.list()
        assert platform.traceparents("/v1/chat/completions") == [], "trace context sent without a provider"
    assert "korvane_sdk._otel" not in sys.modules, "telemetry module loaded without a provider"
    print("quiet")
    """
)


def test_nothing_happens_without_a_provider():
    done = subprocess.run(
        [sys.executable, "-W", "error", "-c", NO_PROVIDER],
        capture_output=True,
        text=True,
        timeout=60,
        env={k: v for k, v in os.environ.items() if not k.startswith("OTEL_")},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "quiet" and done.stderr == ""
