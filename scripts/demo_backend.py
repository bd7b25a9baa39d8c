#!/usr/bin/env python3
"""A local stand-in for the AI back ends, for the demo and the application's self-checks.

It speaks two protocols on one port:
- the hosted card service: GET /v1/me, POST /v1/generate, POST /v1/labels (any Bearer code);
- an OpenAI-compatible endpoint: POST /v1/chat/completions.
Cards are written from the request's own text, so the whole road (request, validation, review,
filing, export) runs on a machine without an AI service. Label detection answers the labels of the
drawn demo figure (Left atrium, Mitral valve); mask placement then finds them on the image.
Only the Python standard library is used.
"""
import http.server
import json
import re
import sys
import threading

STATE = {"remaining": 200}
LOCK = threading.Lock()


PAGE_MARKER = re.compile(r"^\[\[page (\d+)\]\][^\n]*\n((?:(?!\[\[page ).*\n?)*)", re.MULTILINE)


def page_cards(text):
    """Material of a page range: one card per marked page, from its first sentence, citing the page."""
    cards = []
    for match in PAGE_MARKER.finditer(text):
        page = match.group(1)
        lines = [" ".join(line.split()) for line in match.group(2).splitlines()]
        # The page's first line of prose: a heading or a page number makes a poor card.
        prose = [line for line in lines if len(line.split()) >= 6] or [line for line in lines if line]
        sentence = prose[0][:160] if prose else "(a scanned page)"
        words = sentence.split()
        key = max(words, key=len) if words else "page"
        cards.append({"kind": "cloze", "section_title": "Demo", "confidence": 0.85, "tags": ["Demo::Pages"],
                      "text": sentence.replace(key, "{{c1::%s}}" % key, 1) if words else sentence,
                      "extra": "From the book. [[page %s]]" % page})
    return cards


def cards_for(text, has_image, kind="capture"):
    if kind == "capture" and "[[page " in text:
        cards = page_cards(text)
        return {"cards": cards, "source_summary": "Demo answer for %d pages" % len(cards),
                "hint_addressed": True, "figures": []}
    if kind == "revise_card":
        return {
            "cards": [{"kind": "cloze", "section_title": "Demo", "confidence": 0.95, "tags": ["Demo::Cards"],
                       "text": "Accepted cards go into {{c1::today's session}}.", "rationale": "Shortened, as asked."}],
            "source_summary": "Revised card", "hint_addressed": True, "figures": [],
        }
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


LABELS = {
    "labels": [{"text": "Left atrium", "box": [0.09, 0.19, 0.3, 0.28]},
               {"text": "Mitral valve", "box": [0.515, 0.64, 0.73, 0.73]}],
    "header": "Heart: chambers and valves",
    "back_extra": "Left heart, seen from the front",
    "tags": ["Demo::Heart"],
}


def spend():
    with LOCK:
        STATE["remaining"] = max(0, STATE["remaining"] - 1)
        return STATE["remaining"]


class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, obj, status=200):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/v1/me":
            with LOCK:
                self.reply({"remaining": STATE["remaining"], "allowance": 200, "name": "Demo"})
        else:
            self.reply({"detail": "not found"}, 404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        if self.path == "/v1/generate":
            generation = cards_for(request.get("text", "") + request.get("hint", ""), "image_b64" in request,
                                   request.get("kind", "capture"))
            self.reply({"generation": generation, "remaining": spend(), "units": 1})
        elif self.path == "/v1/labels":
            self.reply({"labels": LABELS, "remaining": spend(), "units": 1})
        else:
            text = ""
            for message in request.get("messages", []):
                content = message.get("content")
                if isinstance(content, list):
                    text += " ".join(p.get("text", "") for p in content if p.get("type") == "text")
                elif isinstance(content, str) and message.get("role") == "user":
                    text += content
            has_image = "image_url" in json.dumps(request)
            kind = "revise_card" if "EXACTLY ONE card" in text else "capture"
            self.reply({
                "id": "demo", "object": "chat.completion", "model": "demo-backend",
                "choices": [{"index": 0, "message": {"role": "assistant",
                                                     "content": json.dumps(cards_for(text, has_image, kind))}}],
                "usage": {"prompt_tokens": 100, "completion_tokens": 60},
            })

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
