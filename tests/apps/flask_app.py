"""A Flask (WSGI) application for the ASGI tests, served by `tessera-server --app`."""

from flask import Flask, redirect, request

app = Flask(__name__)


@app.route("/hello")
def hello():
    return f"hello {request.args.get('name', 'nobody')}"


@app.route("/form", methods=["GET", "POST"])
def form():
    if request.method == "POST":
        return {"name": request.form["name"], "twice": int(request.form["n"]) * 2}
    return '<form method="post"><input name="name"><input name="n"></form>'


@app.route("/login")
def login():
    answer = redirect("/hello?name=friend")
    answer.set_cookie("session", "abc")
    answer.set_cookie("theme", "dark")
    return answer


def make_app():
    return app
