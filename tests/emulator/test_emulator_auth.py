"""Bearer keys: the admin key, tenant keys and what each may reach."""

import http.client
import os
from urllib.parse import urlsplit

import pytest
from support.emulator import call, launched

BUILT_IN_KEY = "sk-korvane-admin"  # the stand-in's admin key when none is given

CHAT = {"model": "korvane-1", "messages": [{"role": "user", "content": "hi"}]}


@pytest.mark.parametrize(
    "headers",
    [
        {},
        {"Authorization": "Bearer wrong-key"},
        {"Authorization": "sk-korvane-admin"},
        {"Authorization": "Basic sk-korvane-admin"},
        {"Authorization": "Bearer "},
        {"Authorization": "Bearer sk-korvane-admin-and-more"},
        {"Authorization": "Bearer sk-korvane-admi"},
    ],
)
@pytest.mark.parametrize(
    "method, path",
    [
        ("GET", "/v1/models"),
        ("POST", "/v1/chat/completions"),
        ("GET", "/api/v1/tenants"),
        ("GET", "/api/v1/no/such/path"),
        ("POST", "/_emulator/reset"),
    ],
)
def test_refused_without_a_valid_key(emulator, headers, method, path):
    reply = emulator.call(method, path, CHAT if method == "POST" else None, key=None, headers=headers)
    assert reply.status == 401
    assert reply.json() == {"detail": "Invalid or missing API key"}


def test_scheme_is_case_insensitive(emulator):
    reply = emulator.call("GET", "/v1/models", key=None, headers={"Authorization": "bearer sk-korvane-admin"})
    assert reply.status == 200


@pytest.mark.parametrize(
    "method, path_template, body",
    [
        ("GET", "/v1/models", None),
        ("POST", "/v1/chat/completions", CHAT),
        ("GET", "/api/v1/tenants/{own}", None),
        ("GET", "/api/v1/tenants/{own}/usage", None),
        ("GET", "/api/v1/tenants/{own}/feedback", None),
        ("POST", "/api/v1/tenants/{own}/feedback", {"request_id": "r", "rating": 1}),
        ("GET", "/api/v1/tenants/{own}/training/jobs", None),
        ("GET", "/api/v1/tenants/{own}/datasets", None),
    ],
)
def test_tenant_key_reaches_proxy_and_own_paths(emulator, tenant, method, path_template, body):
    reply = emulator.call(method, path_template.format(own=tenant["id"]), body, key=tenant["api_key"])
    assert reply.status < 300, reply.body


@pytest.mark.parametrize(
    "method, path_template, body",
    [
        ("GET", "/api/v1/tenants", None),
        ("POST", "/api/v1/tenants", {"name": "x"}),
        ("PATCH", "/api/v1/tenants/{own}", {"plan": "enterprise"}),
        ("DELETE", "/api/v1/tenants/{own}", None),
        ("GET", "/api/v1/feedback", None),
        ("GET", "/api/v1/training/jobs", None),
        ("POST", "/api/v1/datasets", {"name": "d"}),
        ("GET", "/api/v1/tenants/{other}", None),
        ("GET", "/api/v1/tenants/{other}/feedback", None),
        ("GET", "/api/v1/tenants/tenant_unknown/datasets", None),
        ("GET", "/_emulator/stats", None),
        ("POST", "/_emulator/reset", None),
    ],
)
def test_tenant_key_is_forbidden_elsewhere(emulator, tenant, method, path_template, body):
    other = emulator.ok("POST", "/api/v1/tenants", {"name": "Other"})
    path = path_template.format(own=tenant["id"], other=other["id"])
    reply = emulator.call(method, path, body, key=tenant["api_key"])
    assert reply.status == 403
    assert reply.json()["error_code"] == "FORBIDDEN"


def test_tenant_key_cannot_bill_another_tenant(emulator, tenant):
    other = emulator.ok("POST", "/api/v1/tenants", {"name": "Other"})
    reply = emulator.call("POST", "/v1/chat/completions", {**CHAT, "tenant_id": other["id"]}, key=tenant["api_key"])
    assert reply.status == 403


def test_regenerated_key_replaces_the_old_one(emulator, tenant):
    answer = emulator.ok("POST", f"/api/v1/tenants/{tenant['id']}/regenerate-key")
    assert answer["tenant_id"] == tenant["id"]
    assert answer["api_key"] != tenant["api_key"]
    assert emulator.call("GET", "/v1/models", key=tenant["api_key"]).status == 401
    assert emulator.call("GET", "/v1/models", key=answer["api_key"]).status == 200


def test_deleted_tenant_key_stops_working(emulator, tenant):
    emulator.ok("DELETE", f"/api/v1/tenants/{tenant['id']}")
    assert emulator.call("GET", "/v1/models", key=tenant["api_key"]).status == 401


@pytest.mark.parametrize(
    "flags, env, key",
    [
        (["--admin-key", "flag-key"], {"KORVANE_EMULATOR_ADMIN_KEY": "env-key"}, "flag-key"),
        ([], {"KORVANE_EMULATOR_ADMIN_KEY": "env-key"}, "env-key"),
        ([], {}, BUILT_IN_KEY),
    ],
)
def test_admin_key_sources(flags, env, key):
    environment = {k: v for k, v in os.environ.items() if k != "KORVANE_EMULATOR_ADMIN_KEY"}
    with launched(*flags, env={**environment, **env}) as (_, first_line):
        address = urlsplit(first_line.rsplit(" ", 1)[-1])
        models = [
            call(http.client.HTTPConnection(address.hostname, address.port, timeout=5), "GET", "/v1/models", key=k)
            for k in (key, BUILT_IN_KEY)
        ]
    assert models[0].status == 200
    if key != BUILT_IN_KEY:
        assert models[1].status == 401
