#!/usr/bin/env python3
"""A local stand-in for an OpenAI-compatible chat-completions endpoint, for the demo.

It answers every request with cards written from the request's own text lines, so the demo runs
the whole road (request, validation, printing, filing, export) on a machine without an AI service.
"""
import http.server
import json
import sys


def cards_for(request):
    text = ""
    for message in request.get("messages", []):
        content = message.get("content")
        if isinstance(content, list):
            text += " ".join(p.get("text", "") for p in content if p.get("type") == "text")
        elif isinstance(content, str) and message.get("role") == "user":
            text += content
    has_image = "image_url" in json.dumps(request)
    return {
        "cards": [
            {"kind": "cloze", "section_title": "Demo", "confidence": 0.9, "tags": ["Demo::Cards"],
             "text": "Tavrin files accepted cards into {{c1::today's session}}."},
            {"kind": "basic", "section_title": "Demo", "confidence": 0.8, "tags": ["Demo::Cards"],
             "text": "What does the capture carry besides the material?", "answer": "Its source: app, document and page."},
        ],
        "source_summary": "Demo answer for %s capture (%d characters of text)" % ("an image" if has_image else "a text", len(text)),
        "hint_addressed": True,
        "figures": [],
    }


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        body = json.dumps({
            "id": "demo", "object": "chat.completion", "model": "demo-backend",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": json.dumps(cards_for(request))}}],
            "usage": {"prompt_tokens": 100, "completion_tokens": 60},
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
